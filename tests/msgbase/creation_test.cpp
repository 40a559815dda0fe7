// Creating an area when one of its writes fails (a full disk) or is the last
// (a crash): no .sqd, or a whole area; no temporary file after a failure
// whose clean-up ran; and the next creation succeeds over what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file/file.h"
#include "msgbase/checker.h"
#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

std::vector<std::string> names_in(const test::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AreaCreation, EveryWriteOfACreationMayFailOrBeTheLast) {
  uint64_t writes = 0;
  {
    test::TempDir dir;
    FaultInjector counting(FaultPlan{});
    ASSERT_TRUE(open_area(test::session(), (dir / "area").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH));
    writes = counting.writes();
  }
  ASSERT_EQ(writes, 3u);  // the base header, then the moves of the .sqi and the .sqd

  for (bool crash : {false, true}) {
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE(std::string(crash ? "crash" : "failure") + " at write " + std::to_string(n));
      test::TempDir dir;
      const std::string base = (dir / "area").string();
      {
        FaultPlan plan;
        plan.fail_write = n;
        plan.fail_later_writes = crash;
        FaultInjector faults(plan);
        EXPECT_FALSE(open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH));
      }
      // Before the last move only an empty .sqi may be in place.
      const std::vector<std::string> left = names_in(dir);
      EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"area.sqi"}) << ::testing::PrintToString(left);
      if (!left.empty()) {
        EXPECT_EQ(test::read_file(dir / "area.sqi"), "");
      }

      AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
      ASSERT_TRUE(area);
      ASSERT_EQ(test::append_message(*area, test::make_header("A", "B", "C"), "first"), StatusCode::ok);
      area.reset();
      EXPECT_EQ(squish::check_area(test::env(), base).message(), "");
      EXPECT_EQ(names_in(dir), (std::vector<std::string>{"area.sqd", "area.sqi"}));
    }
  }
}

}  // namespace
}  // namespace tobrane
