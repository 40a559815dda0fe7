// Areas and packets past 2 GiB, up to the format's 4 GiB. Holes keep the files
// cheap: their unwritten parts take no disk and read as zeros. On a 32-bit
// system these pass only with 64-bit file offsets throughout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file/file.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish_area.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/qwk_packet.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr uint32_t FRAME_HEADER = 28;
constexpr uint32_t MESSAGE_HEADER = 238;

// Writes bytes at offset of file, which must exist; what lies before stays.
void put_bytes(const fs::path& file, uint64_t offset, const std::string& bytes) {
  File f;
  ASSERT_TRUE(File::open(file.string(), File::Mode::read_write, &f, nullptr, &test::env()).ok());
  ASSERT_TRUE(f.write_at(offset, bytes.data(), bytes.size()).ok());
}

// Makes file size bytes long without writing the new part: a hole.
void extend(const fs::path& file, uint64_t size) {
  File f;
  ASSERT_TRUE(File::open(file.string(), File::Mode::read_write, &f, nullptr, &test::env()).ok());
  ASSERT_TRUE(f.truncate(size).ok());
}

// An area of two messages as another program may leave it: the first at the
// start, with slack up to the second, whose frame starts 100 bytes before the
// 2 GiB mark (its header and text cross it) and whose slack reaches end_frame.
// Returns where the second frame lies.
uint32_t make_big_area(const fs::path& base, uint32_t end_frame, const BuiltMessage& first, const BuiltMessage& second) {
  SquishBuilder builder;
  builder.message(first).message(second);
  const std::string data = builder.data();
  std::string index = builder.index();
  const uint32_t one = builder.message_offset(1);
  const uint32_t two = builder.message_offset(2);
  const auto at = static_cast<uint32_t>(2 * GIB - 100);
  std::string header = data.substr(0, one);
  std::string frame_one = data.substr(one, two - one);
  std::string frame_two = data.substr(two);
  put_le32(header, 108, at);        // last_frame
  put_le32(header, 120, end_frame); // end_frame
  put_le32(frame_one, 4, at);       // next_frame
  put_le32(frame_one, 12, at - one - FRAME_HEADER);
  put_le32(frame_two, 12, end_frame - at - FRAME_HEADER);
  put_le32(index, 12, at);          // the second record's offset
  const fs::path sqd = base.string() + ".sqd";
  write_file(sqd, header + frame_one);
  put_bytes(sqd, at, frame_two);
  extend(sqd, end_frame);
  write_file(base.string() + ".sqi", index);
  return at;
}

// Appended to, read, marked and checked where its offsets pass 2 GiB and come
// near 4 GiB; an append past 4 GiB fails and leaves the area as it was.
TEST(LargeArea, FramesPastTwoGigabytesAreAppendedReadAndMarked) {
  TempDir dir;
  const fs::path base = dir / "area";
  const uint32_t end_frame = 0xFFFFFFFFu - 400;
  const uint32_t second_at = make_big_area(base, end_frame, with_text(std::string("first\0", 6)),
                                           with_text(std::string("second, across 2 GiB\0", 21)));
  ASSERT_GT(uint64_t{second_at} + FRAME_HEADER + MESSAGE_HEADER, 2 * GIB);
  ASSERT_TRUE(squish::check_area(test::env(), base.string()).ok());

  AreaPtr area = open_area(test::session(), base.string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  ASSERT_EQ(area->message_count, 2u);
  EXPECT_EQ(read_text(*area, 2), std::string("second, across 2 GiB\0", 21));
  // 266 + 11 bytes fit below 4 GiB once, not twice.
  const MessageHeader h = make_header("A", "B", "C");
  EXPECT_EQ(append_message(*area, h, "near 4 GiB"), StatusCode::ok);
  EXPECT_NE(append_message(*area, h, "past 4 GiB"), StatusCode::ok);
  EXPECT_EQ(area->message_count, 3u);
  EXPECT_EQ(fs::file_size(base.string() + ".sqd"), uint64_t{end_frame} + FRAME_HEADER + MESSAGE_HEADER + 11);
  for (uint32_t n : {2u, 3u}) {
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, n);
    ASSERT_TRUE(message);
    EXPECT_EQ(mark_message(*message, ATTR_SENT, 0, ATTR_SENT), StatusCode::ok) << "message " << n;
  }
  close_area(area);

  const Status status = squish::check_area(test::env(), base.string());
  EXPECT_TRUE(status.ok()) << status.message();
  const std::vector<StoredMessage> stored = read_area(base.string());
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].text, std::string("first\0", 6));
  EXPECT_EQ(stored[0].header.attr & ATTR_SENT, 0u);
  EXPECT_EQ(stored[1].text, std::string("second, across 2 GiB\0", 21));
  EXPECT_NE(stored[1].header.attr & ATTR_SENT, 0u);
  EXPECT_EQ(stored[2].text, std::string("near 4 GiB\0", 11));
  EXPECT_NE(stored[2].header.attr & ATTR_SENT, 0u);
}

// The program on such an area: OUT exports and marks the local message past
// 2 GiB; IN stores what fits below 4 GiB and fails the next message with the
// usual text, leaving a sound area.
TEST(LargeArea, TheProgramExportsFromAndImportsIntoIt) {
  TempDir dir;
  write_file(dir / "Tobrane.Cfg", "1 area BIG\n");
  QwkMessageFields m;
  m.conference = 1;
  m.body = "Stored near 4 GiB";
  const std::string packet = qwk_packet({m, m});
  // The frame one message of the packet takes, from an import into a new area.
  write_file(dir / "MESSAGES.DAT", qwk_packet({m}));
  ASSERT_EQ(run_tobrane(dir.path(), {"IN"}).exit_code, 0);
  const uint64_t frame = fs::file_size(dir / "area.sqd") - 256;
  fs::remove(dir / "area.sqd");
  fs::remove(dir / "area.sqi");

  BuiltMessage local = with_text(std::string("Reply past 2 GiB\0", 17));
  local.attr = ATTR_LOCAL;
  local.to = "Sysop";
  const auto end_frame = static_cast<uint32_t>(0xFFFFFFFFu - frame - frame / 2);
  make_big_area(dir / "area", end_frame, with_text(std::string("first\0", 6)), local);

  const RunResult out = run_tobrane(dir.path(), {"OUT"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const std::vector<std::string> replies = reply_messages(read_file(dir / "BIG.MSG"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("Reply past 2 GiB"), std::string::npos);

  write_file(dir / "MESSAGES.DAT", packet);
  const RunResult in = run_tobrane(dir.path(), {"IN"});
  EXPECT_EQ(mask_speed(in.err), BANNER + import_heading(1) + import_count(1) + import_count(2) +
                                    "Error: Can't write message in area #1\n" + import_summary(2, 1));
  EXPECT_EQ(in.exit_code, 1);
  EXPECT_EQ(fs::file_size(dir / "area.sqd"), uint64_t{end_frame} + frame);

  // Read through the engine: the whole .sqd would not fit in memory.
  const Status status = squish::check_area(test::env(), (dir / "area").string());
  EXPECT_TRUE(status.ok()) << status.message();
  const std::vector<StoredMessage> stored = read_area((dir / "area").string());
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].text, std::string("first\0", 6));
  EXPECT_EQ(stored[1].text, std::string("Reply past 2 GiB\0", 17));
  EXPECT_EQ(stored[2].text, stored_text("Stored near 4 GiB"));
  EXPECT_EQ(stored[1].header.attr & (ATTR_SENT | ATTR_SCANNED), ATTR_SENT | ATTR_SCANNED);
}

// A packet of 2.2 GB: 17 messages of 128 MB (holes) for a conference that is
// not configured, then one that lies past 2 GiB and is stored.
TEST(LargePacket, IsReadToItsEnd) {
  TempDir dir;
  write_file(dir / "Tobrane.Cfg", "1 area BIG\n");
  const fs::path packet = dir / "MESSAGES.DAT";
  write_file(packet, qwk_block_of("Produced by the Tobrane tests"));
  QwkMessageFields big;
  big.conference = 9;
  big.blocks = "999999";
  uint64_t at = QWK_BLOCK;
  for (int i = 0; i < 17; ++i) {
    put_bytes(packet, at, qwk_header_block(big));
    at += uint64_t{999999} * QWK_BLOCK;
  }
  ASSERT_GT(at, 2 * GIB);
  QwkMessageFields last;
  last.conference = 1;
  last.body = "Beyond 2 GiB";
  put_bytes(packet, at, qwk_message(last));

  const RunResult r = run_tobrane(dir.path(), {"IN"});
  std::string expected = BANNER + import_heading(9);
  for (int i = 1; i <= 17; ++i) expected += import_count(i) + "Error: Area #9 not in CFG file\n";
  EXPECT_EQ(mask_speed(r.err), expected + import_heading(1) + import_count(1) + import_summary(18, 17));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(checked_texts((dir / "area").string()), std::vector<std::string>{stored_text("Beyond 2 GiB")});
}

}  // namespace
}  // namespace tobrane::test
