// Bases as other Squish programs leave them, built from bytes: deleted
// messages on the free chain, slack in frames, kludges, texts without a final
// NUL, a longer .sqi, UMSGID gaps, a loosely kept uid, a mark whose message
// was deleted. We read them right and append to them without disturbing
// anything that is not ours.
#include <gtest/gtest.h>

#include <string>

#include "msgbase/checker.h"
#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::get_le32;
using test::read_file;
using test::read_text;

class ForeignBase : public ::testing::Test {
 protected:
  void SetUp() override {
    test::BuiltMessage first = test::with_text(std::string("Hello\r\0", 7), 3);
    first.control = std::string("\x01MSGID: 2:5020/1.2 1234abcd\x01PID: X 1.0\0", 40);
    first.from = "Sysop Name";
    test::BuiltMessage second = test::with_text("No NUL\r", 7);  // gap: 4 to 6 were deleted
    second.slack = 50;
    test::BuiltMessage third = test::with_text(std::string("old\r\0", 5), 8);
    third.umsgid_in_header = false;  // an older writer that did not flag UMSGIDs
    third.attr = 0x4 | 0x40000000;   // read, and a bit of some other tool
    third.to = "JOE USER";
    builder.message(first)
        .free_frame(100)
        .message(second)
        .message(third)
        .free_frame(40)
        .extra_index_record(0, 0xFFFFFFFF, 0xFFFFFFFF)
        .extra_index_record(0, 0xFFFFFFFF, 0xFFFFFFFF)
        .uid(5)          // kept loosely: below the last UMSGID
        .high_water(5)   // the UMSGID of a deleted message
        .purge_settings(10, 200, 30);
    builder.write(base());
  }

  std::string base() const { return (dir / "area").string(); }

  test::TempDir dir;
  test::SquishBuilder builder;
};

TEST_F(ForeignBase, ReadsEveryMessageAsItWasWritten) {
  ASSERT_EQ(squish::check_area(test::env(), base()).message(), "");
  AreaPtr area = open_area(test::session(), base().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->message_count, 3u);
  EXPECT_EQ(read_text(*area, 1), std::string("Hello\r\0", 7));
  EXPECT_EQ(read_text(*area, 2), "No NUL\r");  // slack is not text
  EXPECT_EQ(read_text(*area, 3), std::string("old\r\0", 5));

  MessagePtr message = open_message(*area, OPEN_READ_WRITE, 1);
  ASSERT_TRUE(message);
  MessageHeader header;
  char control[64] = {};
  EXPECT_EQ(read_message(*message, &header, 0, 0, nullptr, sizeof control, control), 0);
  EXPECT_EQ(std::string(control, 40), std::string("\x01MSGID: 2:5020/1.2 1234abcd\x01PID: X 1.0\0", 40));
  EXPECT_STREQ(header.from, "Sysop Name");
  EXPECT_EQ(header.umsgid, 3u);
  // Less room than the control information: only what fits.
  char small[6] = {};
  EXPECT_EQ(read_message(*message, nullptr, 0, 0, nullptr, 5, small), 0);
  EXPECT_EQ(std::string(small), "\x01MSGI");
  close_message(message);

  ASSERT_TRUE(test::read_header(*area, 3, &header));
  EXPECT_EQ(header.attr, 0x40000004u);
  EXPECT_EQ(header.umsgid, 0u);

  // The mark names deleted UMSGID 5: the highest message at or below it is 1.
  EXPECT_EQ(get_high_water(*area), 1u);
}

TEST_F(ForeignBase, AppendKeepsEverythingThatIsNotOurs) {
  const std::string data_before = read_file(dir / "area.sqd");
  AreaPtr area = open_area(test::session(), base().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  ASSERT_EQ(test::append_message(*area, test::make_header("Me", "You", "New"), "fresh"), StatusCode::ok);
  EXPECT_EQ(area->message_count, 4u);

  const std::string data = read_file(dir / "area.sqd");
  const std::string index = read_file(dir / "area.sqi");
  const uint32_t old_end = get_le32(data_before, 120);
  const uint32_t third = builder.message_offset(3);
  // The new frame goes at the old end_frame, linked after the old last frame.
  EXPECT_EQ(get_le32(data, 108), old_end);
  EXPECT_EQ(get_le32(data, third + 4), old_end);
  EXPECT_EQ(get_le32(data, old_end + 8), third);
  // UMSGID past the last one, since uid lagged; uid moves past it.
  EXPECT_EQ(get_le32(data, old_end + 28 + 214), 9u);
  EXPECT_EQ(get_le32(data, 20), 10u);
  // The .sqi is cut to exactly num_msg records.
  ASSERT_EQ(index.size(), 48u);
  EXPECT_EQ(get_le32(index, 36), old_end);
  EXPECT_EQ(get_le32(index, 40), 9u);
  // Everything before the new frame is as it was but for num_msg, high_msg,
  // uid, last_frame, end_frame and the old last frame's next_frame.
  for (std::size_t i = 0; i < old_end; ++i) {
    const bool ours = (i >= 4 && i < 12) || (i >= 20 && i < 24) || (i >= 108 && i < 112) ||
                      (i >= 120 && i < 124) || (i >= third + 4 && i < third + 8);
    if (!ours) {
      ASSERT_EQ(data[i], data_before[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(squish::check_area(test::env(), base()).message(), "");
  EXPECT_EQ(read_text(*area, 2), "No NUL\r");
  EXPECT_EQ(read_text(*area, 4), std::string("fresh\0", 6));
}

TEST_F(ForeignBase, RewritingAnUnflaggedHeaderFlagsItsUmsgid) {
  AreaPtr area = open_area(test::session(), base().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  MessagePtr message = open_message(*area, OPEN_READ_WRITE, 3);
  ASSERT_TRUE(message);
  MessageHeader header;
  ASSERT_EQ(read_message(*message, &header, 0, 0, nullptr, 0, nullptr), 0);
  ASSERT_EQ(mark_message(*message, ATTR_SENT, 0, 0), StatusCode::ok);
  close_message(message);
  const std::string data = read_file(dir / "area.sqd");
  const uint32_t third = builder.message_offset(3);
  EXPECT_EQ(get_le32(data, third + 28), 0x40000004u | ATTR_SENT | 0x20000u);
  EXPECT_EQ(get_le32(data, third + 28 + 214), 8u);
  EXPECT_EQ(get_le32(read_file(dir / "area.sqi"), 32), 0x9577CFD2u);

  ASSERT_EQ(set_high_water(*area, 2), StatusCode::ok);
  EXPECT_EQ(get_le32(read_file(dir / "area.sqd"), 16), 7u);
  EXPECT_EQ(squish::check_area(test::env(), base()).message(), "");
}

TEST(ForeignWriter, AMessageBeingWrittenOrReplacedElsewhereDoesNotOpen) {
  test::TempDir dir;
  test::SquishBuilder builder;
  builder.message(test::with_text("one")).message(test::with_text("two")).message(test::with_text("three"));
  std::string data = builder.data();
  std::string index = builder.index();
  test::put_le16(data, builder.message_offset(2) + 24, 3);  // being replaced
  test::put_le32(index, 24, 0);                             // record 3 still being written
  test::write_file(dir / "area.sqd", data);
  test::write_file(dir / "area.sqi", index);
  AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  EXPECT_EQ(read_text(*area, 1), "one");
  EXPECT_FALSE(open_message(*area, OPEN_READ_WRITE, 2));
  EXPECT_FALSE(open_message(*area, OPEN_READ_WRITE, 3));
}

}  // namespace
}  // namespace tobrane
