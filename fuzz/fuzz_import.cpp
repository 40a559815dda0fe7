// The import over an arbitrary MESSAGES.DAT, into scratch areas.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/area_config.h"
#include "fuzz/fuzz_support.h"
#include "msgbase/msgapi.h"
#include "qwk/import.h"

using namespace tobrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::start_in_scratch();
  fuzz::clear_scratch();
  fuzz::write_bytes(fuzz::scratch_dir() / "MESSAGES.DAT", data, size);
  AreaList areas;
  // Conferences that printable bytes and small numbers give, plus the edges.
  for (int32_t number : {0, 1, 2, 0x2020, 0xFFFF}) {
    areas.push_back(AreaEntry{number, "area" + std::to_string(number), "FUZZ"});
  }
  const int result = run_import(fuzz::session(), areas, stdout, stderr);
  if (result < 0 || result > 2) __builtin_trap();
  return 0;
}
