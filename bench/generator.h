// Seeded generators of realistic test data for the benchmarks: QWK packets
// and Squish areas prepared for the export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tobrane::bench {

struct PacketShape {
  uint64_t messages = 10000;
  uint64_t seed = 1;
  unsigned conferences = 8;
};

struct PacketStats {
  uint64_t bytes = 0;  // size of MESSAGES.DAT
  uint64_t messages = 0;
};

// Writes dir/MESSAGES.DAT and dir/Tobrane.Cfg (conference i in area
// areas/conf<i>, packet id BENCH) and creates dir/areas. Bodies are mostly
// 1-4 KB with a long tail up to 64 KB; messages of one conference come in
// runs, as packers write them.
PacketStats write_packet(const std::filesystem::path& dir, const PacketShape& shape);

// Marks about `share` (0..1) of the messages of every configured area in dir
// as written locally and unsent, the rest as received; resets every mark to 0.
// Returns the number of messages marked local.
uint64_t prepare_export(const std::filesystem::path& dir, double share, uint64_t seed);

}  // namespace tobrane::bench
