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
  uint64_t equal_body = 0;  // when not 0: every body this many bytes of text
};

struct PacketStats {
  uint64_t bytes = 0;  // size of MESSAGES.DAT
  uint64_t messages = 0;
};

// Writes dir/MESSAGES.DAT and dir/Tobrane.Cfg (conference i in area
// areas/conf<i>, packet id BENCH) and creates dir/areas. Bodies are mostly
// 1-4 KB with a long tail up to 64 KB, in lines of up to 72 characters with
// QWK line ends, a third of them replies with a quoted block, most with a
// tear and an origin line; names and subjects vary in length. Messages of one
// conference come in runs of 1 to 200. With equal_body, every body holds
// that many bytes of such text (padded to whole blocks).
PacketStats write_packet(const std::filesystem::path& dir, const PacketShape& shape);

// Picks about `share` (0..1) of the messages of every configured area in dir,
// the same ones for the same seed, and makes them written locally and unsent
// (local true) or plain received messages again (local false, which undoes
// the marking); resets every area's high-water mark to 0, so that the next
// OUT scans every message. Returns the number of messages picked.
uint64_t prepare_export(const std::filesystem::path& dir, double share, uint64_t seed, bool local);

}  // namespace tobrane::bench
