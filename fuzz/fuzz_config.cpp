// The configuration reader over arbitrary file contents.
#include <cstddef>
#include <cstdint>

#include "config/area_config.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/test_session.h"

// Each input is written out as the scratch Tobrane.Cfg and loaded from there; a broken rule ends
// in __builtin_trap, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto file = tobrane::fuzz::scratch_dir() / "Tobrane.Cfg";
  tobrane::fuzz::write_bytes(file, data, size);
  tobrane::AreaList areas;
  const tobrane::LoadAreasResult result = tobrane::load_areas(areas, file.c_str(), tobrane::test::env());
  if (result != tobrane::LOAD_AREAS_OK && result != tobrane::LOAD_AREAS_ILLEGAL) __builtin_trap();
  // Runs after LOAD_AREAS_ILLEGAL too: entries left in the list by a refused file must keep the
  // same rules.
  for (const auto& entry : areas) {
    // A packet_id of 8 characters passes, one of 9 traps.
    if (entry.path.empty() || entry.packet_id.empty() || entry.packet_id.size() > 8) __builtin_trap();
    if (entry.packet_id.find_first_of("/\\") != std::string::npos) __builtin_trap();
  }
  tobrane::free_areas(areas);
  return 0;
}
