// The export over an arbitrary .sqd/.sqi pair. Besides not crashing, the
// export may change only what marking a message and the mark touch: the
// high-water dword, and the attr and umsgid dwords of the frames the index
// names (hashes in the .sqi); and, frames not overlapping, it changes the attr
// of exactly as many messages as its reply file holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "common/little_endian.h"
#include "config/area_config.h"
#include "fuzz/fuzz_support.h"
#include "msgbase/msgapi.h"
#include "qwk/export.h"

using namespace tobrane;

namespace {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t u32_at(const std::string& bytes, std::size_t at) {
  return get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::start_in_scratch();
  fuzz::clear_scratch();
  fuzz::unpack_squish_pair(data, size, fuzz::scratch_dir() / "area");
  const std::string sqd = slurp(fuzz::scratch_dir() / "area.sqd");
  const std::string sqi = slurp(fuzz::scratch_dir() / "area.sqi");

  const AreaList areas = {AreaEntry{1, "area", "FUZZ"}};
  const int result = run_export(fuzz::session(), areas, stderr);
  if (result < 0 || result > 2) __builtin_trap();

  const std::string sqd_after = slurp(fuzz::scratch_dir() / "area.sqd");
  const std::string sqi_after = slurp(fuzz::scratch_dir() / "area.sqi");
  if (sqd_after.size() != sqd.size() || sqi_after.size() != sqi.size()) __builtin_trap();

  // Where marking may write: per frame the index names, its attr and umsgid.
  std::set<std::size_t> allowed = {16, 17, 18, 19};
  std::set<uint32_t> frames;
  for (std::size_t at = 0; at + 12 <= sqi.size(); at += 12) {
    const uint32_t frame = u32_at(sqi, at);
    frames.insert(frame);
    for (std::size_t k = 0; k < 4; ++k) {
      allowed.insert(std::size_t{frame} + 28 + k);
      allowed.insert(std::size_t{frame} + 28 + 214 + k);
    }
  }
  for (std::size_t i = 0; i < sqd.size(); ++i) {
    if (sqd[i] != sqd_after[i] && allowed.count(i) == 0) __builtin_trap();
  }
  for (std::size_t i = 0; i < sqi.size(); ++i) {
    if (sqi[i] != sqi_after[i] && i % 12 < 8) __builtin_trap();
  }

  // Frames that overlap share bytes: marking one may change the other's attr.
  uint32_t previous = 0;
  for (uint32_t frame : frames) {
    if (previous != 0 && frame - previous < 28 + 238) return 0;
    previous = frame;
  }
  std::size_t marked = 0;
  for (uint32_t frame : frames) {
    if (std::size_t{frame} + 32 <= sqd.size() && u32_at(sqd, frame + 28) != u32_at(sqd_after, frame + 28)) ++marked;
  }
  std::size_t in_reply = 0;
  if (std::filesystem::exists(fuzz::scratch_dir() / "FUZZ.MSG")) {
    const std::string reply = slurp(fuzz::scratch_dir() / "FUZZ.MSG");
    if (reply.size() % 128 != 0) __builtin_trap();
    for (std::size_t at = 128; at + 128 <= reply.size(); ++in_reply) {
      const long blocks = std::strtol(reply.substr(at + 116, 6).c_str(), nullptr, 10);
      if (blocks < 2) __builtin_trap();
      at += static_cast<std::size_t>(blocks) * 128;
    }
  }
  if (marked != in_reply) __builtin_trap();
  return 0;
}
