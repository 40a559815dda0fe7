// A reply file's calls come in the order of its phases (qwk/export_phases.h),
// and one out of that order is caught where it is made: the state checks are
// on in the test, sanitizer and clang builds, and a failed one aborts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/check.h"
#include "qwk/reply_file.h"
#include "qwk/settle.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::InProcessRun;
using test::TempDir;

// A reply file taken through the phases up to `to`, as the export takes it.
void take_to(ReplyFile& reply, ReplyPhase to) {
  ASSERT_TRUE(reply.take("AAA", &test::session().files).ok());
  if (to == ReplyPhase::taken) return;
  ASSERT_TRUE(settle(test::session(), reply).ok());
  reply.settled();
  if (to == ReplyPhase::settled) return;
  ASSERT_TRUE(reply.prepare("AAA").ok());
  if (to == ReplyPhase::prepared) return;
  ASSERT_TRUE(reply.make_ready("AAA").ok());
  if (to == ReplyPhase::ready) return;
  reply.begin_transaction();
}

TEST(ReplyPhases, ACallOutOfItsPhaseIsCaughtWhereItIsMade) {
  if (!TOBRANE_CHECKS) GTEST_SKIP() << "the state checks are off in a Release build";
  struct Case {
    const char* name;
    ReplyPhase at;
    std::function<void(ReplyFile&)> call;
  };
  const std::vector<Case> cases = {
      {"taken twice", ReplyPhase::taken, [](ReplyFile& r) { (void)r.take("AAA", &test::session().files); }},
      {"prepared before settling", ReplyPhase::taken, [](ReplyFile& r) { (void)r.prepare("AAA"); }},
      {"marking before the transaction", ReplyPhase::ready, [](ReplyFile& r) { (void)r.begin_marking(); }},
      {"a transaction begun twice", ReplyPhase::writing, [](ReplyFile& r) { r.begin_transaction(); }},
      {"whole before marking", ReplyPhase::writing, [](ReplyFile& r) { r.grow_to(256); }},
      {"ended before marking", ReplyPhase::writing, [](ReplyFile& r) { r.end_transaction(); }},
      {"added to out of a transaction", ReplyPhase::ready, [](ReplyFile& r) { r.add_to_transaction(256, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReplyFile reply;
    {
      InProcessRun in_process(dir.path());
      take_to(reply, c.at);
    }
    // Outside the run's folder, so that the check's text reaches the test.
    EXPECT_DEATH(c.call(reply), "check failed");
    InProcessRun in_process(dir.path());
    reply.release();
  }
}

// The same calls in their order go through, a transaction after another.
TEST(ReplyPhases, TheCallsInTheirOrderGoThrough) {
  TempDir dir;
  InProcessRun in_process(dir.path());
  ReplyFile reply;
  take_to(reply, ReplyPhase::writing);
  for (int transaction = 0; transaction < 2; ++transaction) {
    if (transaction > 0) reply.begin_transaction();
    EXPECT_EQ(reply.phase(), ReplyPhase::writing);
    reply.add_to_transaction(reply.pending_end(), 0);
    ASSERT_TRUE(reply.begin_marking().ok());
    reply.grow_to(reply.pending_end());
    reply.end_transaction();
    EXPECT_EQ(reply.phase(), ReplyPhase::ready);
  }
  reply.release();
  EXPECT_EQ(reply.phase(), ReplyPhase::closed);
}

}  // namespace
}  // namespace tobrane
