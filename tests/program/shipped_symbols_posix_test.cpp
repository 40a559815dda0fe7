// The program holds no test machinery: the fault plan, the counts and the
// watches of the tests' env live in tests/support/, never in tobrane.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

TEST(ShippedProgram, HoldsNoFaultPlanCounterOrWatch) {
  const fs::path nm = find_on_path("nm");
  if (nm.empty()) GTEST_SKIP() << "nm (binutils) is not installed";
  TempDir dir;
  const RunResult listed = run_program(dir.path(), {nm.string(), "-C", tobrane_exe()});
  if (listed.exit_code != 0 || listed.out.empty()) {
    GTEST_SKIP() << "nm cannot list the symbols of " << tobrane_exe() << " (stripped, or built for another machine): "
                 << listed.err;
  }
  // "fault" also inside default_delete and _M_default_append: not those.
  const std::regex test_machinery("FaultPlan|FileWatch|TestEnv|PowerCut|[^_]fault|watch|counter|broken_rule",
                                  std::regex::icase);
  std::istringstream lines(listed.out);
  int symbols = 0;
  for (std::string line; std::getline(lines, line); ++symbols) {
    std::string masked = std::regex_replace(line, std::regex("default_(delete|append)"), "");
    EXPECT_FALSE(std::regex_search(masked, test_machinery)) << line;
  }
  EXPECT_GT(symbols, 100) << "too few symbols to mean anything";
}

}  // namespace
}  // namespace tobrane::test
