// The program holds no test machinery: the fault plan, the counts and the
// watches of the tests' env live in tests/support/, never in tobrane.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

TEST(ShippedProgram, HoldsNoFaultPlanCounterOrWatch) {
  const fs::path nm = find_on_path("nm");
  if (nm.empty()) GTEST_SKIP() << "nm (binutils) is not installed";
  TempDir dir;
  // The tobrane the tests run (an installed one, say), or where that is a
  // wrapper nm cannot read (qemu's, for a cross build), the build's own file.
  RunResult listed = run_program(dir.path(), {nm.string(), "-C", tobrane_exe()});
  if (listed.exit_code != 0 || listed.out.empty()) {
    listed = run_program(dir.path(), {nm.string(), "-C", TOBRANE_PROGRAM_FILE});
  }
  if (listed.exit_code != 0 || listed.out.empty()) {
    GTEST_SKIP() << "nm cannot list the symbols of " << TOBRANE_PROGRAM_FILE << " (stripped, or built for another machine): "
                 << listed.err;
  }
  // Each name's words, split at every character that is not a letter or a
  // digit (an underscore too): "fault" inside "default" is no fault.
  const std::set<std::string> test_words = {"fault",   "faults",   "faultplan", "faultinjector", "watch", "watches",
                                            "filewatch", "counter", "counters", "testenv",      "powercut"};
  std::istringstream lines(listed.out);
  int symbols = 0;
  for (std::string line; std::getline(lines, line); ++symbols) {
    std::string word;
    for (const char c : line + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        continue;
      }
      EXPECT_EQ(test_words.count(word), 0u) << line;
      word.clear();
    }
  }
  EXPECT_GT(symbols, 100) << "too few symbols to mean anything";
}

}  // namespace
}  // namespace tobrane::test
