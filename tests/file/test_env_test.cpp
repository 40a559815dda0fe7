// The test env's own rule: a sync while an area lock is held is reported,
// whatever is synced, and only while one is held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

std::vector<std::string>* reports = nullptr;
void collect(const std::string& what) { reports->push_back(what); }

TEST(TestEnvRule, ASyncUnderAnAreaLockIsReportedAndNoOtherIs) {
  test::TempDir dir;
  TestEnv env;
  env.folder = dir.path().string();
  std::vector<std::string> seen;
  reports = &seen;
  env.broken_rule = collect;
  File area;
  File reply;
  ASSERT_TRUE(File::open("A.sqd", File::Mode::create_exclusive, &area, nullptr, &env).ok());
  ASSERT_TRUE(File::open("R.MSG", File::Mode::create_exclusive, &reply, nullptr, &env).ok());

  ASSERT_TRUE(reply.lock_first_byte(LockKind::reply_file).ok());
  EXPECT_TRUE(reply.sync().ok());
  ASSERT_TRUE(area.lock_first_byte(LockKind::area_settling).ok());
  EXPECT_TRUE(area.sync().ok());
  area.unlock_first_byte(LockKind::area_settling);
  EXPECT_TRUE(seen.empty());

  ASSERT_TRUE(area.lock_first_byte(LockKind::area).ok());
  EXPECT_EQ(env.area_locks_held(), 1u);
  EXPECT_TRUE(reply.sync().ok());  // made as asked, and reported
  EXPECT_TRUE(sync_folder_of("R.MSG", &env).ok());
  area.unlock_first_byte(LockKind::area);
  EXPECT_EQ(env.area_locks_held(), 0u);
  EXPECT_TRUE(area.sync().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a sync of R.MSG under the area lock of A.sqd",
                                            "a sync of the folder of R.MSG under the area lock of A.sqd"}));
  reports = nullptr;
}

}  // namespace
}  // namespace tobrane
