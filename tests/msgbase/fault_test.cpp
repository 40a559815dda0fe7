// Failing writes and short reads through the file layer's fault hook: a crash
// at every write of an append, a failed write with its clean-up, failed header
// rewrites and marks, the 4 GiB limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "msgbase/checker.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish_format.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::append_message;
using test::make_header;
using test::read_file;
using test::read_text;
using test::write_file;

struct Scenario {
  const char* name;
  std::vector<std::string> texts;  // messages already in the area
  bool longer_index;               // another program left extra .sqi records
};

// Each trait adds one write to an append: earlier messages need the old last frame's link, a
// longer index needs a cut. That gives 3, 4 and 5 writes for the three rows.
const Scenario SCENARIOS[] = {
    {"empty area", {}, false},
    {"two messages", {"one", "two"}, false},
    {"two messages, longer index", {"one", "two"}, true},
};

// Builds the scenario's base with the engine itself and returns its bytes.
void build(const Scenario& s, const test::TempDir& dir, std::string* data, std::string* index) {
  {
    // The area is closed at the end of this block, before the .sqi is lengthened and both files
    // are read back as the reference.
    AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    for (const std::string& text : s.texts) ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), text), StatusCode::ok);
  }
  // 24 bytes are two index records of 12, filled with 0xFF.
  if (s.longer_index) write_file(dir / "area.sqi", read_file(dir / "area.sqi") + std::string(24, '\xFF'));
  *data = read_file(dir / "area.sqd");
  *index = read_file(dir / "area.sqi");
}

// After a crash the base opens, holds the earlier messages whole and nothing
// of the new one, and takes the next append.
void expect_recovers(const test::TempDir& dir, const Scenario& s) {
  const std::string base = (dir / "area").string();
  // The check runs before the open, so it judges what the crash left and not what a later append
  // may have mended.
  ASSERT_EQ(squish::check_area(test::env(), base).message(), "");
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  ASSERT_EQ(area->message_count, s.texts.size());
  for (uint32_t n = 1; n <= s.texts.size(); ++n) EXPECT_EQ(read_text(*area, n), s.texts[n - 1] + '\0');
  ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), "after"), StatusCode::ok);
  EXPECT_EQ(read_text(*area, area->message_count), std::string("after\0", 6));
  EXPECT_EQ(squish::check_area(test::env(), base).message(), "");
  MessageHeader header;
  ASSERT_TRUE(test::read_header(*area, area->message_count, &header));
  // The new UMSGID must lie above the number of earlier messages: after two of them it is at least
  // 3.
  EXPECT_GT(header.umsgid, s.texts.size());
}

// The injector comes after build and the open, so their writes stay out of the count; an empty
// plan fails nothing and only counts.
uint64_t writes_of_one_append(const Scenario& s) {
  test::TempDir dir;
  std::string data, index;
  build(s, dir, &data, &index);
  AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  FaultInjector counting(FaultPlan{});
  EXPECT_EQ(append_message(*area, make_header("X", "Y", "Z"), "lost?"), StatusCode::ok);
  return counting.writes();
}

TEST(CrashPoints, ACrashAtAnyWriteOfAnAppendLeavesAValidBase) {
  for (const Scenario& s : SCENARIOS) {
    const uint64_t writes = writes_of_one_append(s);
    // Frame, index record, (old last frame's link), header, (cut of the .sqi).
    EXPECT_EQ(writes, 3u + (s.texts.empty() ? 0 : 1) + (s.longer_index ? 1 : 0)) << s.name;
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE(std::string(s.name) + ", crash at write " + std::to_string(n));
      test::TempDir dir;
      std::string data, index;
      build(s, dir, &data, &index);
      // Number of the header write, which makes the message part of the base. With no earlier
      // message there is no link to write, so it is write 3 instead of 4.
      const uint64_t commit = s.texts.empty() ? 3 : 4;
      {
        AreaPtr area =
            open_area(test::session(), (dir / "area").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
        ASSERT_TRUE(area);
        FaultPlan plan;
        plan.fail_write = n;
        plan.fail_later_writes = true;  // nothing more reaches the disk, clean-up included
        FaultInjector crash(plan);
        const StatusCode result = append_message(*area, make_header("X", "Y", "Z"), "lost?");
        // For the longer index, n = 5 hits only the cut of the .sqi, and the append still reports
        // ok because the header is already written.
        EXPECT_EQ(result == StatusCode::ok, n > commit);
      }
      if (n > commit) {
        // Only the cut of the longer .sqi was lost: the message is in.
        Scenario with_new = s;
        with_new.texts.push_back("lost?");
        expect_recovers(dir, with_new);
      } else {
        expect_recovers(dir, s);
      }
    }
  }
}

// Unlike in a crash, only write n fails, so the clean-up can still write. The loop ends at the
// header write, since a failure after it doesn't fail the append.
TEST(CrashPoints, AFailedWriteIsUndoneToTheLastByte) {
  for (const Scenario& s : SCENARIOS) {
    const uint64_t commit = s.texts.empty() ? 3 : 4;
    for (uint64_t n = 1; n <= commit; ++n) {
      SCOPED_TRACE(std::string(s.name) + ", write " + std::to_string(n) + " fails");
      test::TempDir dir;
      std::string data, index;
      build(s, dir, &data, &index);
      AreaPtr area =
          open_area(test::session(), (dir / "area").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
      ASSERT_TRUE(area);
      {
        FaultPlan plan;
        plan.fail_write = n;
        FaultInjector full_disk(plan);
        EXPECT_NE(append_message(*area, make_header("X", "Y", "Z"), "lost?"), StatusCode::ok);
      }
      EXPECT_EQ(area->message_count, s.texts.size());
      EXPECT_EQ(read_file(dir / "area.sqd"), data);
      EXPECT_EQ(read_file(dir / "area.sqi"), index);
      // The same open area goes on once the disk has room again.
      ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), "after"), StatusCode::ok);
      EXPECT_EQ(area->message_count, s.texts.size() + 1);
      EXPECT_EQ(squish::check_area(test::env(), (dir / "area").string()).message(), "");
    }
  }
}

// Write 1 of a creation is the base header, ahead of the moves that put the .sqi and .sqd in
// place, so neither name may exist afterwards.
TEST(CrashPoints, CreationThatFailsLeavesNoFiles) {
  test::TempDir dir;
  FaultPlan plan;
  plan.fail_write = 1;
  FaultInjector full_disk(plan);
  EXPECT_FALSE(open_area(test::session(), (dir / "area").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH));
  EXPECT_FALSE(test::fs::exists(dir / "area.sqd"));
  EXPECT_FALSE(test::fs::exists(dir / "area.sqi"));
}

// An area of two messages that stays open, with the bytes of both files, read after the appends,
// as the reference for the tests.
class MarkedArea : public ::testing::Test {
 protected:
  void SetUp() override {
    area = open_area(test::session(), base().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    ASSERT_EQ(append_message(*area, make_header("A", "Some One", "C", ATTR_LOCAL), "one"), StatusCode::ok);
    ASSERT_EQ(append_message(*area, make_header("A", "Some One", "C", ATTR_LOCAL), "two"), StatusCode::ok);
    data = read_file(dir / "area.sqd");
    index = read_file(dir / "area.sqi");
  }

  std::string base() const { return (dir / "area").string(); }

  // A mark needs two writes: first the message's header in the .sqd, then the hash in its .sqi
  // record. The tests below pick the one to fail by that order.
  StatusCode mark_sent(uint32_t n) {
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, n);
    if (!message) return StatusCode::not_found;
    return mark_message(*message, ATTR_SENT | squish::ATTR_READ, 0, 0);
  }

  test::TempDir dir;
  AreaPtr area;
  std::string data;
  std::string index;
};

TEST_F(MarkedArea, AFailedHeaderRewriteLeavesTheBaseAsItWas) {
  // With write 2 the new header is already in the .sqd and has to be put back. The second round
  // uses the same area and relies on the first having changed nothing.
  for (uint64_t n : {1, 2}) {
    FaultPlan plan;
    plan.fail_write = n;
    FaultInjector full_disk(plan);
    EXPECT_NE(mark_sent(2), StatusCode::ok);
    EXPECT_EQ(read_file(dir / "area.sqd"), data) << "write " << n;
    EXPECT_EQ(read_file(dir / "area.sqi"), index) << "write " << n;
  }
}

TEST_F(MarkedArea, ACrashBetweenHeaderAndHashLeavesOnlyAStaleHash) {
  {
    FaultPlan plan;
    plan.fail_write = 2;
    // Also stops the write that would put the old header back, so the new attributes stay in the
    // .sqd beside the old hash.
    plan.fail_later_writes = true;
    FaultInjector crash(plan);
    EXPECT_NE(mark_sent(2), StatusCode::ok);
  }
  EXPECT_EQ(read_file(dir / "area.sqi"), index);
  EXPECT_EQ(squish::check_area(test::env(), base()).message(), "");
  MessageHeader header;
  ASSERT_TRUE(test::read_header(*area, 2, &header));
  EXPECT_NE(header.attr & ATTR_SENT, 0u);
}

TEST_F(MarkedArea, AFailedMarkKeepsTheOldMark) {
  ASSERT_EQ(set_high_water(*area, 1), StatusCode::ok);
  // The first mark changed the .sqd, so the reference from SetUp no longer fits.
  data = read_file(dir / "area.sqd");
  FaultPlan plan;
  plan.fail_write = 1;
  FaultInjector full_disk(plan);
  EXPECT_NE(set_high_water(*area, 2), StatusCode::ok);
  EXPECT_EQ(read_file(dir / "area.sqd"), data);
  EXPECT_EQ(get_high_water(*area), 1u);
}

TEST_F(MarkedArea, ShortReadsChangeNothing) {
  FaultPlan plan;
  plan.short_reads = true;
  FaultInjector halves(plan);
  AreaPtr again = open_area(test::session(), base().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text(*again, 2), std::string("two\0", 4));
  ASSERT_EQ(append_message(*again, make_header("A", "B", "C"), std::string(5000, 'z')), StatusCode::ok);
  EXPECT_EQ(read_text(*again, 3), std::string(5000, 'z') + '\0');
  // Shows that reads did pass through the hook; without this the test would succeed even if the
  // hook saw none.
  EXPECT_GT(halves.reads(), 0u);
}

TEST_F(MarkedArea, AFailedReadFailsThatOpenOnly) {
  AreaPtr again = open_area(test::session(), base().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(again);
  {
    // The first read loads the index for the numbering; fail the frame read.
    FaultPlan plan;
    // Reads count from the injector's construction, so those made while opening the area stay out
    // of the count.
    plan.fail_read = 3;
    FaultInjector bad_sector(plan);
    EXPECT_FALSE(open_message(*again, OPEN_READ_WRITE, 1));
  }
  EXPECT_EQ(read_text(*again, 1), std::string("one\0", 4));
}

// A data file whose frames end just below 4 GiB (a sparse file): a message
// that fits to the last byte goes in, one byte more is refused.
TEST(FourGigabytes, AnAppendPastTheLimitFailsAndChangesNothing) {
  test::TempDir dir;
  // Leaves room for one frame with 10 bytes of text: 28 for the frame header, 238 for the message
  // header and the 10 end at 0xFFFFFFFF, the highest value 32 bits can hold. An 11th byte would
  // end at 4 GiB.
  const uint32_t end_frame = 0xFFFFFFFFu - 28 - 238 - 10;
  std::string header(256, '\0');
  // The fields left at zero describe an area with no messages and empty chains, which fits the
  // empty .sqi written below.
  test::put_le16(header, 0, 256);
  test::put_le32(header, 20, 1);
  test::put_le32(header, 120, end_frame);
  test::put_le16(header, 130, 28);
  write_file(dir / "area.sqd", header);
  write_file(dir / "area.sqi", "");
  test::fs::resize_file(dir / "area.sqd", end_frame);

  AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  const MessageHeader h = make_header("A", "B", "C");
  // append_bytes stores just the given length, with no zero byte at the end as append_message has;
  // the sums depend on that.
  EXPECT_NE(test::append_bytes(*area, h, "12345678901", 11), StatusCode::ok);
  EXPECT_EQ(test::fs::file_size(dir / "area.sqd"), end_frame);
  EXPECT_EQ(test::fs::file_size(dir / "area.sqi"), 0u);
  EXPECT_EQ(test::append_bytes(*area, h, "1234567890", 10), StatusCode::ok);
  EXPECT_EQ(test::fs::file_size(dir / "area.sqd"), 0xFFFFFFFFu);
  EXPECT_EQ(read_text(*area, 1), "1234567890");
  // Even an empty text needs 28 + 238 bytes for its headers, and no room is left.
  EXPECT_NE(test::append_bytes(*area, h, "", 0), StatusCode::ok);
  EXPECT_EQ(area->message_count, 1u);
}

}  // namespace
}  // namespace tobrane
