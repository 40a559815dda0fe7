/*
 * Keeps one scratch directory per process and turns raw fuzz input into files there. Packing and
 * unpacking a Squish pair are inverses, so a seed made by one is split by the other at the same
 * byte.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/little_endian.h"
#include "msgbase/msgapi.h"
#include "tests/support/test_session.h"

namespace tobrane::fuzz {

namespace fs = std::filesystem;

const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "tobrane-fuzz-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

Session& session() { return test::session(); }

void start_in_scratch() {
  test::env().folder = scratch_dir().string();
  session();
}

void clear_scratch() {
  for (const auto& entry : fs::directory_iterator(scratch_dir())) fs::remove_all(entry.path());
}

void write_bytes(const fs::path& file, const uint8_t* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void unpack_squish_pair(const uint8_t* data, std::size_t size, const fs::path& base) {
  std::size_t sqd_size = 0;
  if (size >= 4) {
    // Ten input bytes that claim a length of 100 give 6 bytes of .sqd and an empty .sqi. Below
    // four bytes there is no prefix: the .sqd is empty and everything goes to the .sqi.
    sqd_size = std::min<std::size_t>(get_u32(data), size - 4);
    data += 4;
    size -= 4;
  }
  fs::path sqd = base, sqi = base;
  sqd += ".sqd";
  sqi += ".sqi";
  write_bytes(sqd, data, sqd_size);
  write_bytes(sqi, data + sqd_size, size - sqd_size);
}

std::string pack_squish_pair(const std::string& sqd, const std::string& sqi) {
  std::string out(4, '\0');
  put_u32(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(sqd.size()));
  return out + sqd + sqi;
}

}  // namespace tobrane::fuzz
