// Group commit at the Message-API boundary: queued messages reach the files
// together, in the same bytes as appended one by one, when a bound is reached
// or anything must see them, and each one gets its own result.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "file/file.h"
#include "msgbase/checker.h"
#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/allocation_failure.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::append_message;
using test::get_le32;
using test::make_header;
using test::read_file;
using test::read_text;
using test::TempDir;

StatusCode queue(AreaHandle& area, const std::string& subject, const std::string& text) {
  const MessageHeader header = make_header("From", "To", subject);
  return queue_message(area, &header, text.c_str(), static_cast<uint32_t>(text.size() + 1), 0, nullptr);
}

// num_msg as the .sqd holds it now.
uint32_t stored_count(const TempDir& dir, const std::string& name = "area") {
  return get_le32(read_file(dir / (name + ".sqd")), 4);
}

std::vector<StatusCode> results_of(AreaHandle& area) {
  std::vector<StatusCode> results;
  take_results(area, results);
  return results;
}

class GroupCommit : public ::testing::Test {
 protected:
  AreaPtr create(const std::string& name = "area") {
    return open_area(test::session(), (dir / name).string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  }

  TempDir dir;
  GroupAgeOverride no_age_{std::chrono::hours(1)};  // only the bounds tested cut groups
};

TEST_F(GroupCommit, AGroupIsTheBytesOfItsMessagesAppendedOneByOneInThreeWrites) {
  const std::vector<std::string> texts = {"one", std::string(3000, 't'), "three"};
  {
    AreaPtr single = create("single");
    ASSERT_TRUE(single);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(append_message(*single, make_header("From", "To", std::to_string(i)), texts[i]), StatusCode::ok);
    }
  }
  AreaPtr area = create();
  ASSERT_TRUE(area);
  const std::string empty = read_file(dir / "area.sqd");
  FaultInjector counting(FaultPlan{});
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(queue(*area, std::to_string(i), texts[i]), StatusCode::ok);
  // Nothing written, nothing known yet.
  EXPECT_EQ(counting.writes(), 0u);
  EXPECT_EQ(read_file(dir / "area.sqd"), empty);
  EXPECT_TRUE(results_of(*area).empty());

  ASSERT_EQ(commit_messages(*area), StatusCode::ok);
  // Frames, index records, base header (a new area has no last frame to link).
  EXPECT_EQ(counting.writes(), 3u);
  EXPECT_EQ(results_of(*area), (std::vector<StatusCode>{StatusCode::ok, StatusCode::ok, StatusCode::ok}));
  EXPECT_EQ(area->message_count, 3u);
  EXPECT_EQ(read_file(dir / "area.sqd"), read_file(dir / "single.sqd"));
  EXPECT_EQ(read_file(dir / "area.sqi"), read_file(dir / "single.sqi"));

  // A second group links the first one's last frame to its own first.
  ASSERT_EQ(queue(*area, "4", "four"), StatusCode::ok);
  ASSERT_EQ(queue(*area, "5", "five"), StatusCode::ok);
  ASSERT_EQ(commit_messages(*area), StatusCode::ok);
  EXPECT_EQ(results_of(*area).size(), 2u);
  area.reset();
  EXPECT_EQ(squish::check_area(test::env(), (dir / "area").string()).message(), "");
}

// Whatever must see the queued messages commits them first.
TEST_F(GroupCommit, AGroupIsCommittedBeforeAnythingMustSeeIt) {
  const struct {
    const char* name;
    std::function<void(TempDir&, AreaPtr&)> trigger;
    uint32_t stored;  // num_msg afterwards: the two queued, and what the trigger added
    std::size_t results = 2;  // left for the caller to take: the trigger's own append takes them all
  } triggers[] = {
      {"the area closed", [](TempDir&, AreaPtr& a) { close_area(a); }, 2},
      {"another area opened",
       [](TempDir& d, AreaPtr&) {
         EXPECT_TRUE(
             open_area(test::session(), (d / "other").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH));
       },
       2},
      {"a message opened to read", [](TempDir&, AreaPtr& a) { EXPECT_TRUE(open_message(*a, OPEN_READ_WRITE, 1)); }, 2},
      {"the mark read", [](TempDir&, AreaPtr& a) { EXPECT_EQ(get_high_water(*a), 0u); }, 2},
      {"the mark set", [](TempDir&, AreaPtr& a) { EXPECT_EQ(set_high_water(*a, 0), StatusCode::ok); }, 2},
      {"a message appended at once",
       [](TempDir&, AreaPtr& a) { EXPECT_EQ(append_message(*a, make_header("A", "B", "C"), "third"), StatusCode::ok); }, 3,
       0},
  };
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    ASSERT_EQ(queue(*area, "1", "first"), StatusCode::ok);
    ASSERT_EQ(queue(*area, "2", "second"), StatusCode::ok);
    ASSERT_EQ(stored_count(dir), 0u);
    t.trigger(dir, area);
    EXPECT_EQ(stored_count(dir), t.stored);
    if (area) {
      EXPECT_EQ(results_of(*area).size(), t.results);
      EXPECT_EQ(read_text(*area, 1), std::string("first\0", 6));
      EXPECT_EQ(read_text(*area, t.stored), t.stored == 3 ? std::string("third\0", 6) : std::string("second\0", 7));
    }
  }
}

TEST_F(GroupCommit, BoundsCommitAGroupOnTheirOwn) {
  AreaPtr area = create();
  ASSERT_TRUE(area);
  // The message count.
  for (std::size_t i = 1; i < GROUP_MAX_MESSAGES; ++i) ASSERT_EQ(queue(*area, "n", "short"), StatusCode::ok);
  EXPECT_EQ(stored_count(dir), 0u);
  ASSERT_EQ(queue(*area, "n", "short"), StatusCode::ok);
  EXPECT_EQ(stored_count(dir), GROUP_MAX_MESSAGES);
  EXPECT_EQ(results_of(*area).size(), GROUP_MAX_MESSAGES);

  // The bytes: a message that would take the group past them commits it first.
  const std::string quarter(GROUP_MAX_BYTES / 4, 'q');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue(*area, "q", quarter), StatusCode::ok);
  EXPECT_EQ(stored_count(dir), GROUP_MAX_MESSAGES);
  ASSERT_EQ(queue(*area, "q", quarter), StatusCode::ok);
  EXPECT_EQ(stored_count(dir), GROUP_MAX_MESSAGES + 3);

  // A message larger than a group is written at once, behind the queued one.
  const std::string large(GROUP_MAX_BYTES + 1, 'L');
  ASSERT_EQ(queue(*area, "L", large), StatusCode::ok);
  EXPECT_EQ(stored_count(dir), GROUP_MAX_MESSAGES + 5);
  EXPECT_EQ(results_of(*area).size(), 5u);
  EXPECT_EQ(read_text(*area, GROUP_MAX_MESSAGES + 5), large + '\0');
  EXPECT_EQ(read_text(*area, GROUP_MAX_MESSAGES + 4), quarter + '\0');

  // The age, checked as messages come: here every group is old at once.
  GroupAgeOverride no_time(std::chrono::milliseconds(0));
  ASSERT_EQ(queue(*area, "a", "aged"), StatusCode::ok);
  EXPECT_EQ(stored_count(dir), GROUP_MAX_MESSAGES + 6);
}

// Every write of a group failing in turn: alone, the group is undone and its
// messages are stored one by one; followed by a crash, none is stored. Either
// way each message has a result and the area stays sound.
TEST_F(GroupCommit, AFailedGroupGivesEachMessageItsOwnResult) {
  for (uint64_t n = 1; n <= 4; ++n) {
    for (bool crash : {false, true}) {
      SCOPED_TRACE("write " + std::to_string(n) + (crash ? ", then nothing" : " alone"));
      TempDir dir;
      const std::string base = (dir / "area").string();
      AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
      ASSERT_TRUE(area);
      ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), "before"), StatusCode::ok);
      std::vector<StatusCode> results;
      {
        FaultPlan plan;
        plan.fail_write = n;
        plan.fail_later_writes = crash;
        plan.torn_bytes = 7;
        FaultInjector faults(plan);
        for (const char* text : {"one", "two", "three"}) ASSERT_EQ(queue(*area, "q", text), StatusCode::ok);
        ASSERT_EQ(commit_messages(*area), StatusCode::ok);
        take_results(*area, results);
      }
      const StatusCode each = crash ? StatusCode::io_error : StatusCode::ok;
      EXPECT_EQ(results, (std::vector<StatusCode>{each, each, each}));
      EXPECT_EQ(area->message_count, crash ? 1u : 4u);
      area.reset();
      EXPECT_EQ(squish::check_area(test::env(), base).message(), "");
      AreaPtr fresh = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
      ASSERT_TRUE(fresh);
      ASSERT_EQ(fresh->message_count, crash ? 1u : 4u);
      if (!crash) {
        EXPECT_EQ(read_text(*fresh, 4), std::string("three\0", 6));
      }
    }
  }
}

// Memory running out once a group is in the files, while the numbering of
// an area that was read is brought up to date: the group stays stored once,
// and its messages are not stored a second time one by one.
TEST_F(GroupCommit, MemoryRunningOutAfterTheCommitStoresNothingTwice) {
  AreaPtr area = create();
  ASSERT_TRUE(area);
  ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), "before"), StatusCode::ok);
  ASSERT_EQ(read_text(*area, 1), std::string("before\0", 7));  // the numbering is loaded
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(queue(*area, "q", text), StatusCode::ok);
  bool allocated = false;
  {
    test::NextAllocationFails fails;
    ASSERT_EQ(commit_messages(*area), StatusCode::ok);
    allocated = fails.happened();
  }
  ASSERT_TRUE(allocated) << "the commit asked for no memory";
  EXPECT_EQ(results_of(*area), (std::vector<StatusCode>{StatusCode::ok, StatusCode::ok, StatusCode::ok}));
  EXPECT_EQ(area->message_count, 4u);
  EXPECT_EQ(stored_count(dir), 4u);
  EXPECT_EQ(read_text(*area, 4), std::string("three\0", 6));
}

}  // namespace
}  // namespace tobrane
