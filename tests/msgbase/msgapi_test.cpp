// The Message-API operations over real Squish files: exact bytes of what we
// write, the round trip of messages, marks, and the
// argument rules of the boundary.
#include "msgbase/msgapi.h"

#include <gtest/gtest.h>

#include <string>

#include "msgbase/checker.h"
#include "msgbase/squish_format.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/allocation_failure.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::append_message;
using test::from_hex;
using test::get_le32;
using test::make_header;
using test::read_file;
using test::read_text;
using test::TempDir;
using test::write_file;

std::string zeros(std::size_t n) {
  std::string hex;
  for (std::size_t i = 0; i < n; ++i) hex += "00 ";
  return hex;
}

std::string text_hex(const std::string& text, std::size_t width) {
  std::string hex;
  char two[4];
  for (char c : text) {
    std::snprintf(two, sizeof two, "%02x ", static_cast<uint8_t>(c));
    hex += two;
  }
  return hex + zeros(width - text.size());
}

AreaPtr create(const TempDir& dir, const std::string& name = "area") {
  return open_area(test::session(), (dir / name).string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
}

TEST(MsgApi, NewAreaIsAnEmptyBaseHeaderAndAnEmptyIndex) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->message_count, 0u);
  close_area(area);
  const std::string expected = from_hex(
      "00 01 00 00  00 00 00 00  00 00 00 00  00 00 00 00"  // len 256, rsvd1, num_msg, high_msg, skip_msg
      "00 00 00 00  01 00 00 00"                            // high_water 0, uid 1
      + zeros(80) +                                         // base name
      "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"  // begin, last, free, last_free
      "00 01 00 00  00 00 00 00  00 00 1c 00"               // end_frame 256, max_msg, keep_days, sz_sqhdr 28
      + zeros(124));
  EXPECT_EQ(read_file(dir / "area.sqd"), expected);
  EXPECT_EQ(read_file(dir / "area.sqi"), "");
}

TEST(MsgApi, OneMessageAreaHasExactlyTheseBytes) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  MessageHeader header = make_header("Sysop", "All", "Hi", ATTR_LOCAL);
  header.date_written.date = 0x2621;  // 1 Jan 1999
  header.date_arrived.date = 0x2621;
  header.date_arrived.time = 0x6000;  // 12:00
  ASSERT_EQ(append_message(*area, header, "Hello\r"), StatusCode::ok);
  EXPECT_EQ(area->message_count, 1u);
  close_area(area);

  const std::string base_header = from_hex(
      "00 01 00 00  01 00 00 00  01 00 00 00  00 00 00 00"  // len, rsvd1, num_msg 1, high_msg 1, skip_msg
      "00 00 00 00  02 00 00 00"                            // high_water 0, uid 2
      + zeros(80) +                                         // base name
      "00 01 00 00  00 01 00 00  00 00 00 00  00 00 00 00"  // begin 256, last 256, no free chain
      "11 02 00 00  00 00 00 00  00 00 1c 00"               // end_frame 529, max_msg, keep_days, sz_sqhdr
      + zeros(124));
  const std::string frame = from_hex(
      "53 44 ae af  00 00 00 00  00 00 00 00  f5 00 00 00"  // id, next, prev, frame_length 245
      "f5 00 00 00  00 00 00 00  00 00  00 00");            // msg_length 245, clen 0, type 0, rsvd
  const std::string message_header = from_hex(
      "00 01 02 00 " +               // attr: local, UMSGID valid
      text_hex("Sysop", 36) +        // from
      text_hex("All", 36) +          // to
      text_hex("Hi", 72) +           // subject
      zeros(16) +                    // orig, dest
      "21 26 00 00  21 26 00 60 " +  // date_written, date_arrived
      zeros(2 + 4 + 36) +            // utc_ofs, replyto, replies
      "01 00 00 00 " +               // umsgid 1
      text_hex("01 Jan 99  00:00:00", 20));
  const std::string text = from_hex("48 65 6c 6c 6f 0d 00");
  EXPECT_EQ(read_file(dir / "area.sqd"), base_header + frame + message_header + text);
  EXPECT_EQ(read_file(dir / "area.sqi"), from_hex("00 01 00 00  01 00 00 00  2c 68 00 00"));
}

TEST(MsgApi, AppendedMessagesReadBackInOrder) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  MessageHeader first = make_header("Ann", "Bob", "First", ATTR_PRIVATE | ATTR_LOCAL);
  first.orig = {2, 5020, 1, 3};
  first.replies[8] = 77;
  first.utc_ofs = -60;
  ASSERT_EQ(append_message(*area, first, "one\rtwo\r", "\x01MSGID: 2:5020/1.3 1234abcd"), StatusCode::ok);
  ASSERT_EQ(append_message(*area, make_header("Cy", "Dee", "Second"), ""), StatusCode::ok);
  const std::string big(70000, 'x');
  ASSERT_EQ(append_message(*area, make_header("Ed", "Fay", "Third"), big), StatusCode::ok);
  EXPECT_EQ(area->message_count, 3u);

  // A fresh open sees the same, through the files alone.
  close_area(area);
  area = open_area(test::session(), (dir / "area").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->message_count, 3u);
  MessageHeader got;
  ASSERT_TRUE(test::read_header(*area, 1, &got));
  EXPECT_STREQ(got.from, "Ann");
  EXPECT_STREQ(got.to, "Bob");
  EXPECT_STREQ(got.subject, "First");
  EXPECT_EQ(got.attr, ATTR_PRIVATE | ATTR_LOCAL | squish::ATTR_UMSGID_VALID);
  EXPECT_EQ(got.orig.net, 5020);
  EXPECT_EQ(got.replies[8], 77u);
  EXPECT_EQ(got.utc_ofs, -60);
  EXPECT_EQ(got.umsgid, 1u);
  EXPECT_EQ(read_text(*area, 1), std::string("one\rtwo\r\0", 9));
  EXPECT_EQ(read_text(*area, 2), std::string("\0", 1));
  EXPECT_EQ(read_text(*area, 3), big + '\0');

  // Text from an offset, at most the length asked; control information.
  MessagePtr message = open_message(*area, OPEN_READ_WRITE, 1);
  ASSERT_TRUE(message);
  char buffer[64] = {};
  EXPECT_EQ(read_message(*message, nullptr, 4, 3, buffer, 0, nullptr), 3);
  EXPECT_EQ(std::string(buffer, 3), "two");
  EXPECT_EQ(read_message(*message, nullptr, 7, 50, buffer, 0, nullptr), 2);  // "\r" and the NUL
  EXPECT_EQ(read_message(*message, nullptr, 9, 50, buffer, 0, nullptr), 0);
  EXPECT_EQ(read_message(*message, nullptr, 500, 50, buffer, 0, nullptr), 0);
  char control[64] = {};
  EXPECT_EQ(read_message(*message, nullptr, 0, 0, nullptr, sizeof control, control), 0);
  EXPECT_EQ(std::string(control), "\x01MSGID: 2:5020/1.3 1234abcd");
  close_message(message);

  EXPECT_EQ(squish::check_area(test::env(), (dir / "area").string()).message(), "");
}

TEST(MsgApi, NumbersOutsideTheAreaOpenNoMessage) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), "x"), StatusCode::ok);
  EXPECT_FALSE(open_message(*area, OPEN_READ_WRITE, 0));
  EXPECT_FALSE(open_message(*area, OPEN_READ_WRITE, 2));
  EXPECT_FALSE(open_message(*area, OPEN_CREATE, 1));  // replacing a message is not offered
  EXPECT_FALSE(open_message(*area, 1, 1));
  EXPECT_TRUE(open_message(*area, OPEN_READ_WRITE, 1));
}

TEST(MsgApi, AMarkChangesOnlyTheHeaderAndTheIndexHash) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  ASSERT_EQ(append_message(*area, make_header("A", "Old Name", "S", ATTR_LOCAL), "first"), StatusCode::ok);
  ASSERT_EQ(append_message(*area, make_header("B", "JOE USER", "S", ATTR_LOCAL), "second"), StatusCode::ok);
  ASSERT_EQ(append_message(*area, make_header("C", "Other", "S", ATTR_LOCAL), "third"), StatusCode::ok);
  const std::string data_before = read_file(dir / "area.sqd");
  const std::string index_before = read_file(dir / "area.sqi");

  // As the export marks a message: read, then add bits to the header alone.
  MessagePtr message = open_message(*area, OPEN_READ_WRITE, 2);
  ASSERT_TRUE(message);
  MessageHeader header;
  ASSERT_EQ(read_message(*message, &header, 0, 0, nullptr, 0, nullptr), 0);
  ASSERT_EQ(mark_message(*message, ATTR_SENT | ATTR_SCANNED | squish::ATTR_READ, 0, 0), StatusCode::ok);
  close_message(message);

  const std::string data_after = read_file(dir / "area.sqd");
  const std::string index_after = read_file(dir / "area.sqi");
  ASSERT_EQ(data_after.size(), data_before.size());
  const uint32_t frame = get_le32(index_before, 12);
  for (std::size_t i = 0; i < data_after.size(); ++i) {
    if (i == frame + 28) {
      EXPECT_EQ(get_le32(data_after, i), ATTR_LOCAL | ATTR_SENT | ATTR_SCANNED | 0x4 | 0x20000);
      i += 3;
      continue;
    }
    ASSERT_EQ(data_after[i], data_before[i]) << "byte " << i;
  }
  EXPECT_EQ(get_le32(data_after, frame + 28 + 214), 2u);  // its own UMSGID
  EXPECT_EQ(index_after.substr(0, 20), index_before.substr(0, 20));
  EXPECT_EQ(get_le32(index_after, 20), 0x9577CFD2u);  // hash of "JOE USER", read
  EXPECT_EQ(index_after.substr(24), index_before.substr(24));

  // The handle's own view follows the mark too.
  MessageHeader again;
  ASSERT_TRUE(test::read_header(*area, 2, &again));
  EXPECT_EQ(again.attr & ATTR_SENT, ATTR_SENT);
  EXPECT_EQ(read_text(*area, 2), std::string("second\0", 7));
}

// Locating message 2 and then message 1 leaves message 2's header among the
// bytes read ahead, where a later read of it would come from: a mark of
// message 2 in between must not be hidden from that read.
TEST(MsgApi, AHeaderReadAfterAMarkIsTheMarkedOne) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  ASSERT_EQ(append_message(*area, make_header("A", "B", "S", ATTR_LOCAL), "first"), StatusCode::ok);
  ASSERT_EQ(append_message(*area, make_header("A", "B", "S", ATTR_LOCAL), "second"), StatusCode::ok);
  MessagePtr second = open_message(*area, OPEN_READ_WRITE, 2);
  ASSERT_TRUE(second);
  MessagePtr first = open_message(*area, OPEN_READ_WRITE, 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(mark_message(*second, ATTR_SENT, ATTR_LOCAL, ATTR_SENT), StatusCode::ok);
  close_message(second);
  close_message(first);

  MessageHeader header;
  ASSERT_TRUE(test::read_header(*area, 2, &header));
  EXPECT_EQ(header.attr & ATTR_SENT, ATTR_SENT);
}

// Another program's mark changes no base header, so only taking the lock
// tells that bytes read ahead before it may be stale.
TEST(MsgApi, UnderTheLockAHeaderIsReadAsAnotherProgramLeftIt) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  ASSERT_EQ(append_message(*area, make_header("A", "B", "S", ATTR_LOCAL), "first"), StatusCode::ok);
  ASSERT_EQ(append_message(*area, make_header("A", "B", "S", ATTR_LOCAL), "second"), StatusCode::ok);
  MessageHeader header;
  ASSERT_TRUE(test::read_header(*area, 2, &header));
  ASSERT_TRUE(test::read_header(*area, 1, &header));
  {
    AreaPtr other = create(dir);
    ASSERT_TRUE(other);
    MessagePtr message = open_message(*other, OPEN_READ_WRITE, 2);
    ASSERT_TRUE(message);
    ASSERT_EQ(mark_message(*message, ATTR_SENT, ATTR_LOCAL, ATTR_SENT), StatusCode::ok);
    close_message(message);
    close_area(other);
  }
  ASSERT_EQ(lock_area(*area), StatusCode::ok);
  ASSERT_TRUE(test::read_header(*area, 2, &header));
  EXPECT_EQ(header.attr & ATTR_SENT, ATTR_SENT);
  unlock_area(*area);
}

TEST(MsgApi, HighWaterIsStoredAsTheMessagesUmsgid) {
  TempDir dir;
  // UMSGIDs 5, 9, 10: numbers and UMSGIDs differ.
  test::SquishBuilder()
      .message(test::with_text("a", 5))
      .message(test::with_text("b", 9))
      .message(test::with_text("c", 10))
      .write(dir / "area");
  AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  EXPECT_EQ(get_high_water(*area), 0u);
  ASSERT_EQ(set_high_water(*area, 2), StatusCode::ok);
  EXPECT_EQ(get_le32(read_file(dir / "area.sqd"), 16), 9u);
  EXPECT_EQ(get_high_water(*area), 2u);
  ASSERT_EQ(set_high_water(*area, 3), StatusCode::ok);
  EXPECT_EQ(get_high_water(*area), 3u);
  ASSERT_EQ(set_high_water(*area, 0), StatusCode::ok);
  EXPECT_EQ(get_le32(read_file(dir / "area.sqd"), 16), 0u);
  EXPECT_NE(set_high_water(*area, 4), StatusCode::ok);  // no such message
  EXPECT_EQ(get_le32(read_file(dir / "area.sqd"), 16), 0u);
}

TEST(MsgApi, OpenNormalNeedsBothFilesAndCreatesNothing) {
  TempDir dir;
  EXPECT_FALSE(open_area(test::session(), (dir / "none").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH));
  EXPECT_FALSE(test::fs::exists(dir / "none.sqd"));
  EXPECT_FALSE(test::fs::exists(dir / "none.sqi"));

  test::SquishBuilder().message(test::with_text("a")).write(dir / "half");
  test::fs::remove(dir / "half.sqi");
  EXPECT_FALSE(open_area(test::session(), (dir / "half").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH));
  EXPECT_FALSE(open_area(test::session(), (dir / "half").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH));
  EXPECT_FALSE(test::fs::exists(dir / "half.sqi"));

  EXPECT_FALSE(open_area(test::session(), (dir / "x").string().c_str(), AREA_NORMAL, 1));  // not a Squish area type
  EXPECT_FALSE(open_area(test::session(), (dir / "x").string().c_str(), 1, AREA_TYPE_SQUISH));
}

TEST(MsgApi, CreateNeverMakesDirectoriesNorOverwritesAnArea) {
  TempDir dir;
  EXPECT_FALSE(
      open_area(test::session(), (dir / "missing" / "area").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH));
  EXPECT_FALSE(test::fs::exists(dir / "missing"));

  test::SquishBuilder().message(test::with_text("keep me")).write(dir / "area");
  const std::string before = read_file(dir / "area.sqd");
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_EQ(read_text(*area, 1), "keep me");
  close_area(area);
  EXPECT_EQ(read_file(dir / "area.sqd"), before);
}

TEST(MsgApi, CreateFinishesAnInterruptedCreationButKeepsAStrayIndex) {
  TempDir dir;
  // Our creation stopped after both files existed but before the header.
  test::write_file(dir / "empty.sqd", "");
  test::write_file(dir / "empty.sqi", "");
  AreaPtr area = create(dir, "empty");
  ASSERT_TRUE(area);
  close_area(area);
  EXPECT_EQ(read_file(dir / "empty.sqd").size(), 256u);

  // An index with records but no data file is somebody's damaged area.
  test::write_file(dir / "stray.sqi", std::string(24, '\x01'));
  EXPECT_FALSE(create(dir, "stray"));
  EXPECT_FALSE(test::fs::exists(dir / "stray.sqd"));
  EXPECT_EQ(read_file(dir / "stray.sqi"), std::string(24, '\x01'));
}

TEST(MsgApi, QueueRefusesWhatItCannotStoreWhole) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  const MessageHeader header = make_header("A", "B", "C");
  const char text[] = "text";
  EXPECT_EQ(queue_message(*area, nullptr, text, 5, 0, nullptr), StatusCode::invalid_argument);   // no header
  EXPECT_EQ(queue_message(*area, &header, nullptr, 5, 0, nullptr), StatusCode::invalid_argument);  // no text bytes
  EXPECT_EQ(queue_message(*area, &header, text, 5, 3, nullptr), StatusCode::invalid_argument);     // no control bytes
  ASSERT_EQ(commit_messages(*area), StatusCode::ok);
  std::vector<StatusCode> results;
  take_results(*area, results);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(area->message_count, 0u);
  // A new message's handle has nothing stored behind it to read or mark.
  MessagePtr message = open_message(*area, OPEN_CREATE, 0);
  ASSERT_TRUE(message);
  EXPECT_EQ(read_message(*message, nullptr, 0, 5, nullptr, 0, nullptr), -1);
  EXPECT_EQ(get_text_length(*message), -1);
  EXPECT_EQ(mark_message(*message, ATTR_SENT, 0, 0), StatusCode::invalid_argument);
  EXPECT_EQ(area->message_count, 0u);
  ASSERT_EQ(test::append_bytes(*area, header, text, 5), StatusCode::ok);
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_EQ(read_text(*area, 1), std::string(text, 5));
  close_message(message);
}

TEST(MsgApi, AMessageOutlivingItsAreaFailsInsteadOfCrashing) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), "x"), StatusCode::ok);
  MessagePtr message = open_message(*area, OPEN_READ_WRITE, 1);
  ASSERT_TRUE(message);
  close_area(area);
  MessageHeader header;
  EXPECT_EQ(read_message(*message, &header, 0, 0, nullptr, 0, nullptr), -1);
  EXPECT_NE(mark_message(*message, ATTR_SENT, 0, 0), StatusCode::ok);
  EXPECT_EQ(get_text_length(*message), -1);
}

// Memory running out on the way out of a failed mark or high-water mark
// (while its error is put in words) still gives a result, not an exception.
TEST(MsgApi, AFailedMarkOrHighWaterMarkGivesAResultWhenMemoryRunsOut) {
  TempDir dir;
  AreaPtr area = create(dir);
  ASSERT_TRUE(area);
  ASSERT_EQ(append_message(*area, make_header("A", "B", "C", ATTR_LOCAL), "text"), StatusCode::ok);
  MessagePtr message = open_message(*area, OPEN_READ_WRITE, 1);
  ASSERT_TRUE(message);
  // Another program breaks the frame's id meanwhile: the mark fails.
  std::string data = read_file(dir / "area.sqd");
  data[256] ^= 0x01;
  write_file(dir / "area.sqd", data);
  {
    test::NextAllocationFails fails;
    EXPECT_EQ(mark_message(*message, ATTR_SENT, ATTR_LOCAL, ATTR_SENT), StatusCode::out_of_memory);
    EXPECT_TRUE(fails.happened());
  }
  {
    test::NextAllocationFails fails;
    EXPECT_NE(set_high_water(*area, 2), StatusCode::ok);
    EXPECT_TRUE(fails.happened());
  }
}

}  // namespace
}  // namespace tobrane
