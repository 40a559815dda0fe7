// `tobrane OUT` as a user runs it: Squish areas built through the message
// base, the built program run in a scratch directory, and its standard error,
// exit code, reply file, attributes and marks compared afterwards.
#include "qwk/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "file/file.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish_format.h"
#include "tests/support/api_helpers.h"
#include "tests/support/header_rewriter.h"
#include "tests/support/squish_builder.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::BANNER;
using test::InProcessRun;
using test::fs::path;
using test::read_file;
using test::RunResult;
using test::TempDir;
using test::write_file;

constexpr uint32_t LOCAL = ATTR_LOCAL;
constexpr uint32_t EXPORTED = ATTR_SENT | ATTR_SCANNED;
const std::string TEAR = "\r___\r * Tobrane 0.72b/MSGAPI32\r";
const std::string DATE_TEXT = "03-07-2414:05";  // the stamp of every test message

struct Message {
  uint32_t attr = LOCAL;
  std::string text = "Hello\r";
  std::string to = "All";
  std::string from = "Sysop";
  std::string subject = "Test";
};

MsgStamp test_stamp() {
  MsgStamp stamp;
  stamp.set_year(2024 - 1980);
  stamp.set_month(3);
  stamp.set_day(7);
  stamp.set_hours(14);
  stamp.set_minutes(5);
  return stamp;
}

template <std::size_t N>
void copy_text(char (&field)[N], const std::string& text) {
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// The message-base side: areas made and read back by the test process.
void make_area(const path& dir, const std::string& name, const std::vector<Message>& messages, uint32_t mark = 0) {
  AreaPtr area = open_area(test::session(), (dir / name).string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area) << name;
  for (const Message& m : messages) {
    MessageHeader header;
    header.attr = m.attr;
    copy_text(header.to, m.to);
    copy_text(header.from, m.from);
    copy_text(header.subject, m.subject);
    header.date_written = test_stamp();
    header.date_arrived = test_stamp();
    const auto length = static_cast<uint32_t>(m.text.size());
    ASSERT_EQ(test::append_bytes(*area, header, m.text.data(), length), StatusCode::ok);
  }
  if (mark != 0) {
    ASSERT_EQ(set_high_water(*area, mark), StatusCode::ok);
  }
  ASSERT_EQ(close_area(area), StatusCode::ok);
}

std::vector<uint32_t> attrs(const path& dir, const std::string& name) {
  std::vector<uint32_t> result;
  AreaPtr area = open_area(test::session(), (dir / name).string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  EXPECT_TRUE(area) << name;
  if (!area) return result;
  for (uint32_t n = 1; n <= area->message_count; ++n) {
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, n);
    EXPECT_TRUE(message);
    if (!message) continue;
    MessageHeader header;
    EXPECT_GE(read_message(*message, &header, 0, 0, nullptr, 0, nullptr), 0);
    // The engine's own bookkeeping bit is none of the export's business.
    result.push_back(header.attr & ~squish::ATTR_UMSGID_VALID);
  }
  return result;
}

uint32_t mark(const path& dir, const std::string& name) {
  AreaPtr area = open_area(test::session(), (dir / name).string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  EXPECT_TRUE(area) << name;
  return area ? get_high_water(*area) : 0xDEADBEEF;
}

class ExportTest : public ::testing::Test {
 protected:
  void make_area(const std::string& name, const std::vector<Message>& messages, uint32_t mark = 0) {
    tobrane::make_area(dir.path(), name, messages, mark);
  }
  std::vector<uint32_t> attrs(const std::string& name) { return tobrane::attrs(dir.path(), name); }
  uint32_t mark(const std::string& name) { return tobrane::mark(dir.path(), name); }
  void write_config(const std::string& text) { write_file(dir / "Tobrane.Cfg", text); }
  RunResult run_out() { return test::run_tobrane(dir.path(), {"OUT"}); }

  TempDir dir;
};

std::vector<uint32_t> with(std::vector<uint32_t> attrs, const std::vector<std::size_t>& exported) {
  for (std::size_t i : exported) attrs[i] |= EXPORTED;
  return attrs;
}

std::vector<uint32_t> attrs_of(const std::vector<Message>& messages) {
  std::vector<uint32_t> result;
  for (const Message& m : messages) result.push_back(m.attr);
  return result;
}

// --- Expected output -------------------------------------------------------

std::string progress(uint32_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "%-5d", static_cast<int>(number));
  return std::string(text) + std::string(5, '\b');
}

// The progress line of an area scanned from first to count.
std::string area_line(int32_t area, uint32_t first, uint32_t count) {
  std::string line = "Area #" + std::to_string(area) + ": " + std::to_string(first) + "-";
  for (uint32_t n = first; n <= count; ++n) line += progress(n);
  return line + "\n";
}

std::string summary(int exported, int errors) {
  return "\n\nMessages exported: " + std::to_string(exported) + ", Errors: " + std::to_string(errors) + "\n";
}

void put(std::string& block, std::size_t offset, std::size_t width, const std::string& text) {
  block.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

std::string packet_id_block(const std::string& id) {
  std::string block(128, ' ');
  put(block, 0, 8, id);
  return block;
}

struct ReplyMessage {
  int32_t area = 1;
  std::string kept_text;   // the text left before the tear line
  std::string tear_line = TEAR;
  std::size_t body_blocks = 1;
  uint16_t logical_number = 1;
  bool is_private = false;
  std::string to = "All";
  std::string from = "Sysop";
  std::string subject = "Test";
};

// A message's header and body blocks as a QWK file holds them: by default an
// exported one, with the tear line behind its text.
std::string reply_blocks(const ReplyMessage& m) {
  std::string header(128, ' ');
  header[0] = m.is_private ? '*' : ' ';
  put(header, 1, 7, std::to_string(m.area));
  put(header, 8, 13, DATE_TEXT);
  put(header, 21, 25, m.to);
  put(header, 46, 25, m.from);
  put(header, 71, 25, m.subject);
  put(header, 116, 6, std::to_string(m.body_blocks + 1));
  header[122] = '\xE1';
  const auto conference = static_cast<uint16_t>(m.area);
  header[123] = static_cast<char>(conference & 0xFF);
  header[124] = static_cast<char>(conference >> 8);
  header[125] = static_cast<char>(m.logical_number & 0xFF);
  header[126] = static_cast<char>(m.logical_number >> 8);

  std::string body = m.kept_text + m.tear_line;
  std::replace(body.begin(), body.end(), '\r', '\xE3');
  std::replace(body.begin(), body.end(), '\0', ' ');
  EXPECT_LT(body.size(), m.body_blocks * 128) << "bad test row";
  body.resize(m.body_blocks * 128, ' ');
  return header + body;
}

// Runs tobrane in dir like test::run_tobrane, with every file it writes
// limited to max_file_size bytes: a write beyond that fails as on a full disk.
RunResult run_tobrane_with_file_size_limit(const path& dir, const std::string& command, uint64_t max_file_size) {
  return test::RunningTobrane(dir, {command}, max_file_size).wait();
}

// --- Tests -----------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string stored;
  std::string kept;
  std::size_t body_blocks;
};

TEST_F(ExportTest, TextIsCutGivenTheTearLineAndEncodedIntoWholeBlocks) {
  const std::string fifty(50, 'f');
  const std::string cut_at_300 = fifty + "\r--- Editor 1.0\r * Origin: Home (1:2/3)\r";
  const std::vector<TextCase> cases = {
      {"empty text", "", "", 1},
      {"96 characters leave room in one block", std::string(96, 'a'), std::string(96, 'a'), 1},
      {"97 characters grow to two blocks", std::string(97, 'b'), std::string(97, 'b'), 2},
      {"127 characters grow to two blocks", std::string(127, 'c'), std::string(127, 'c'), 2},
      {"a multiple of 128 gets its extra block", std::string(128, 'd'), std::string(128, 'd'), 2},
      {"two blocks' worth gets three", std::string(256, 'e'), std::string(256, 'e'), 3},
      {"a cut text keeps its block count", cut_at_300 + std::string(300 - cut_at_300.size(), 'z'), fifty, 3},
      {"tear line in the middle, origin behind", "Hi\rthere\r--- X\r * Origin: y (1:1/1)\r", "Hi\rthere", 1},
      {"--- at the very start is no tear line", "--- starts\rBody\r * Origin: Home (1:2/3)\r",
       "--- starts\rBody", 1},
      {"the tear line wins over an earlier origin", "Hi\r * Origin: a\r--- b\r", "Hi\r * Origin: a", 1},
      {"a text opening with the tear line keeps nothing", "\r--- tear\rrest", "", 1},
      {"no trailer keeps everything, line feeds too", "Line one\n\rLine two\r", "Line one\n\rLine two\r", 1},
      {"near misses are not trailers", "x\r---x\r * origin: lower\r-- - \r", "x\r---x\r * origin: lower\r-- - \r",
       1},
      {"hyphens and stars before the trailers", "a-b\r- -\r-x\r2 * 3\r--- t\r", "a-b\r- -\r-x\r2 * 3", 1},
      {"stars before the origin", "2 * 3\r*\r * Origin: x\r", "2 * 3\r*", 1},
      {"a tear line ending the text", "Body\r--- ", "Body", 1},
      {"a stored terminator ends the text", std::string("Hello\r\0", 7), "Hello\r", 1},
      {"high bytes pass unchanged", "\x81\xE4\xFF\x01\r", "\x81\xE4\xFF\x01\r", 1},
  };
  std::vector<Message> messages;
  for (const TextCase& c : cases) messages.push_back(Message{.text = c.stored});
  make_area("TEXTS", messages);
  write_config("1 TEXTS TEXTS\n");

  const RunResult result = run_out();

  const auto count = static_cast<uint32_t>(cases.size());
  EXPECT_EQ(result.err, BANNER + area_line(1, 1, count) + summary(static_cast<int>(count), 0));
  EXPECT_EQ(result.exit_code, 0);
  const std::string reply = read_file(dir / "TEXTS.MSG");
  std::size_t offset = 128;
  EXPECT_EQ(reply.substr(0, 128), packet_id_block("TEXTS"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string expected = reply_blocks(ReplyMessage{
        .kept_text = cases[i].kept, .body_blocks = cases[i].body_blocks, .logical_number = static_cast<uint16_t>(i + 1)});
    EXPECT_EQ(reply.substr(offset, expected.size()), expected) << cases[i].name;
    offset += expected.size();
  }
  EXPECT_EQ(reply.size(), offset);
  EXPECT_EQ(attrs("TEXTS"), std::vector<uint32_t>(cases.size(), LOCAL | EXPORTED));
  EXPECT_EQ(mark("TEXTS"), count);
}

TEST_F(ExportTest, OnlyLocalUnsentUnscannedMessagesAreExportedWithTheirHeaderFields) {
  const std::string long_name(36, 'N');  // fills the field, no terminator
  const std::vector<Message> messages = {
      {.attr = LOCAL},
      {.attr = LOCAL | ATTR_SENT},
      {.attr = LOCAL | ATTR_SCANNED},
      {.attr = 0},
      {.attr = ATTR_PRIVATE},
      {.attr = LOCAL | ATTR_PRIVATE, .to = "Recipient Name Longer Than 25", .from = long_name,
       .subject = "A subject of exactly 25.."},
      {.attr = LOCAL | 0x2 | 0x80},
  };
  make_area("SEL", messages);
  write_config("42 SEL ABCDEFGH\n");

  const RunResult result = run_out();

  EXPECT_EQ(result.err, BANNER + area_line(42, 1, 7) + summary(3, 0));
  EXPECT_EQ(result.exit_code, 0);
  const std::string expected =
      packet_id_block("ABCDEFGH") + reply_blocks({.area = 42, .kept_text = "Hello\r", .logical_number = 1}) +
      reply_blocks({.area = 42,
                    .kept_text = "Hello\r",
                    .logical_number = 2,
                    .is_private = true,
                    .to = "Recipient Name Longer Tha",
                    .from = std::string(25, 'N'),
                    .subject = "A subject of exactly 25.."}) +
      reply_blocks({.area = 42, .kept_text = "Hello\r", .logical_number = 3});
  EXPECT_EQ(read_file(dir / "ABCDEFGH.MSG"), expected);
  EXPECT_EQ(attrs("SEL"), with(attrs_of(messages), {0, 5, 6}));
  EXPECT_EQ(mark("SEL"), 7u);
}

TEST_F(ExportTest, AreasAreWalkedInFileOrderFromTheirMarksEachIntoItsPacketIdsReplyFile) {
  const std::vector<Message> three(3, Message{});
  const std::vector<Message> five_of_eight = {{}, {}, {}, {}, {.attr = LOCAL | EXPORTED}, {}, {.attr = 0}, {}};
  make_area("EMPTY", {});
  make_area("DONE", three, 3);
  make_area("FIVE", five_of_eight, 5);
  make_area("NEG", {{}});
  make_area("LONGNUM", {{}});
  make_area("ZERO", {{.attr = 0}, {}});
  write_config(
      "1 EMPTY NOPE1\n"
      "2 DONE NOPE2\n"
      "3 FIVE FIRST\n"
      "5 MISSING NOPE5\n"
      "-5 NEG OTHER\n"
      "123456789 LONGNUM LONG\n"
      "7 ZERO ZERO\n");

  const RunResult result = run_out();

  EXPECT_EQ(result.err, BANNER + "Info: Area #1 is empty\n" + "Info: No Messages to process in Area #2\n" +
                            area_line(3, 5, 8) + "Error: Can't open area #5\n" +
                            area_line(-5, 1, 1) + area_line(123456789, 1, 1) + area_line(7, 1, 2) + summary(5, 1));
  EXPECT_EQ(result.exit_code, 1);
  // Every packet id has its own reply file, numbered from 1.
  EXPECT_EQ(read_file(dir / "FIRST.MSG"),
            packet_id_block("FIRST") + reply_blocks({.area = 3, .kept_text = "Hello\r", .logical_number = 1}) +
                reply_blocks({.area = 3, .kept_text = "Hello\r", .logical_number = 2}));
  EXPECT_EQ(read_file(dir / "OTHER.MSG"),
            packet_id_block("OTHER") + reply_blocks({.area = -5, .kept_text = "Hello\r", .logical_number = 1}));
  EXPECT_EQ(read_file(dir / "LONG.MSG"), packet_id_block("LONG") + reply_blocks({.area = 123456789,
                                                                                    .kept_text = "Hello\r",
                                                                                    .logical_number = 1}));
  EXPECT_EQ(read_file(dir / "ZERO.MSG"),
            packet_id_block("ZERO") + reply_blocks({.area = 7, .kept_text = "Hello\r", .logical_number = 1}));
  for (const char* other : {"NOPE1.MSG", "NOPE2.MSG", "NOPE5.MSG"}) {
    EXPECT_FALSE(test::fs::exists(dir / other)) << other;
  }

  EXPECT_EQ(mark("EMPTY"), 0u);
  EXPECT_EQ(attrs("DONE"), attrs_of(three));
  EXPECT_EQ(mark("DONE"), 3u);
  EXPECT_EQ(attrs("FIVE"), with(attrs_of(five_of_eight), {5, 7}));
  EXPECT_EQ(mark("FIVE"), 8u);
  EXPECT_EQ(attrs("NEG"), std::vector<uint32_t>{LOCAL | EXPORTED});
  EXPECT_EQ(attrs("ZERO"), (std::vector<uint32_t>{0, LOCAL | EXPORTED}));
  EXPECT_EQ(mark("ZERO"), 2u);
}

// A point linked to two systems: each system's replies go into its own file,
// numbered from 1, whichever area of it comes first; a file of the same id
// gathers the replies of every area that names it.
TEST_F(ExportTest, EachPacketIdGetsItsOwnReplyFileNumberedFromOne) {
  make_area("ONE", {{.text = "One\r"}, {.text = "Two\r"}});
  make_area("TWO", {{.text = "Other system\r"}});
  make_area("THREE", {{.text = "Three\r"}});
  write_config("1 ONE AAA\n2 TWO BBB\n3 THREE AAA\n");

  const RunResult result = run_out();

  EXPECT_EQ(result.err, BANNER + area_line(1, 1, 2) + area_line(2, 1, 1) + area_line(3, 1, 1) + summary(4, 0));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(dir / "AAA.MSG"), packet_id_block("AAA") +
                                            reply_blocks({.area = 1, .kept_text = "One\r", .logical_number = 1}) +
                                            reply_blocks({.area = 1, .kept_text = "Two\r", .logical_number = 2}) +
                                            reply_blocks({.area = 3, .kept_text = "Three\r", .logical_number = 3}));
  EXPECT_EQ(read_file(dir / "BBB.MSG"),
            packet_id_block("BBB") + reply_blocks({.area = 2, .kept_text = "Other system\r", .logical_number = 1}));
  for (const char* name : {"ONE", "TWO", "THREE"}) {
    for (uint32_t attr : attrs(name)) EXPECT_EQ(attr, LOCAL | EXPORTED) << name;
  }
  EXPECT_FALSE(test::fs::exists(dir / "AAA.MSG.journal"));
  EXPECT_FALSE(test::fs::exists(dir / "BBB.MSG.journal"));
}

// An area named on two lines is scanned by the first: the second finds its
// mark at the count, as when the first line's marks and mark are made before
// the second line begins, whatever lines lie between and whichever packet id
// each names.
TEST_F(ExportTest, AnAreaOnTwoLinesGoesOutWithItsFirstAndTheSecondFindsNothing) {
  struct Case {
    const char* config;
    std::string err;
  };
  const std::string first = area_line(5, 1, 2);
  const std::string nothing = "Info: No Messages to process in Area #6\n";
  const std::vector<Case> cases = {
      {"5 A1 P1\n6 A1 P2\n", first + nothing},
      {"5 A1 P1\n6 A1 P1\n", first + nothing},
      {"5 A1 P1\n7 B P1\n6 A1 P2\n", first + area_line(7, 1, 1) + nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const TempDir run_dir;
    const path& d = run_dir.path();
    tobrane::make_area(d, "A1", {{.text = "One\r"}, {.text = "Two\r"}});
    tobrane::make_area(d, "B", {{.text = "Bee\r"}});
    write_file(d / "Tobrane.Cfg", c.config);

    const RunResult result = test::run_tobrane(d, {"OUT"});

    const bool with_b = std::string(c.config).find(" B ") != std::string::npos;
    EXPECT_EQ(result.err, BANNER + c.err + summary(with_b ? 3 : 2, 0));
    EXPECT_EQ(result.exit_code, 0);
    std::string replies = packet_id_block("P1") +
                          reply_blocks({.area = 5, .kept_text = "One\r", .logical_number = 1}) +
                          reply_blocks({.area = 5, .kept_text = "Two\r", .logical_number = 2});
    if (with_b) replies += reply_blocks({.area = 7, .kept_text = "Bee\r", .logical_number = 3});
    EXPECT_EQ(read_file(d / "P1.MSG"), replies);
    EXPECT_FALSE(test::fs::exists(d / "P2.MSG"));
    EXPECT_EQ(tobrane::attrs(d, "A1"), (std::vector<uint32_t>{LOCAL | EXPORTED, LOCAL | EXPORTED}));
    EXPECT_EQ(tobrane::mark(d, "A1"), 2u);
  }
}

TEST_F(ExportTest, NothingToExportCreatesNoReplyFileAndLeavesAnOldOneAlone) {
  make_area("OLD", {{.attr = LOCAL | ATTR_SENT}, {.attr = 0}});
  write_config("1 OLD OLD\n");
  write_file(dir / "OLD.MSG", "yesterday's replies");

  const RunResult result = run_out();

  EXPECT_EQ(result.err, BANNER + area_line(1, 1, 2) + summary(0, 0));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(dir / "OLD.MSG"), "yesterday's replies");
  EXPECT_EQ(mark("OLD"), 2u);
}

// Replies of an earlier run are marked sent already: a second run before
// they have left must add to the reply file, not replace it.
TEST_F(ExportTest, ASecondRunAddsItsRepliesBehindThoseOfTheFirst) {
  make_area("AREA", {{.text = "first\r"}});
  write_config("1 AREA REPLY\n");
  ASSERT_EQ(run_out().exit_code, 0);

  tobrane::make_area(dir.path(), "AREA", {{.text = "second\r"}});
  const RunResult result = run_out();

  EXPECT_EQ(result.err, BANNER + area_line(1, 1, 2) + summary(1, 0));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(dir / "REPLY.MSG"), packet_id_block("REPLY") +
                                              reply_blocks({.kept_text = "first\r", .logical_number = 1}) +
                                              reply_blocks({.kept_text = "second\r", .logical_number = 1}));
  EXPECT_EQ(attrs("AREA"), (std::vector<uint32_t>{LOCAL | EXPORTED, LOCAL | EXPORTED}));
}

// Two messages alike in every field and word are two replies: what went out
// is known by identity, never by comparing texts.
TEST_F(ExportTest, TwoIdenticalMessagesInTwoRunsAreTwoReplies) {
  const Message printer{.text = "Re: printer\rIt works now.\r", .subject = "Re: printer"};
  make_area("AREA", {printer});
  write_config("1 AREA REPLY\n");
  ASSERT_EQ(run_out().exit_code, 0);
  tobrane::make_area(dir.path(), "AREA", {printer});

  const RunResult result = run_out();

  EXPECT_EQ(result.err, BANNER + area_line(1, 1, 2) + summary(1, 0));
  EXPECT_EQ(result.exit_code, 0);
  const std::string one = reply_blocks({.kept_text = printer.text, .subject = printer.subject});
  EXPECT_EQ(read_file(dir / "REPLY.MSG"), packet_id_block("REPLY") + one + one);
  EXPECT_EQ(attrs("AREA"), (std::vector<uint32_t>{LOCAL | EXPORTED, LOCAL | EXPORTED}));
  EXPECT_FALSE(test::fs::exists(dir / "REPLY.MSG.journal"));
}

TEST_F(ExportTest, AReplyFileThatIsNotWholeBlocksIsLeftAloneAndNothingMarked) {
  make_area("AREA", {{}});
  write_config("1 AREA REPLY\n");
  write_file(dir / "REPLY.MSG", "a torn file");

  const RunResult result = run_out();

  EXPECT_EQ(result.err, BANNER + "Area #1: 1-" + progress(1) + "Fatal Error: Can't open REPLY.MSG\n");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(read_file(dir / "REPLY.MSG"), "a torn file");
  EXPECT_EQ(attrs("AREA"), (std::vector<uint32_t>{LOCAL}));
  EXPECT_EQ(mark("AREA"), 0u);
}

TEST_F(ExportTest, NoAreasAtAllReportZero) {
  write_config("; nothing configured\n");
  const RunResult result = run_out();
  EXPECT_EQ(result.err, BANNER + summary(0, 0));
  EXPECT_EQ(result.exit_code, 0);
}

// An existing reply file that is not one of this packet: the run ends at the
// first message to export with that file untouched (special files and links
// are rows of the surroundings table). Earlier areas keep their new marks,
// the message at hand stays unmarked and its area's mark stays.
TEST_F(ExportTest, AReplyFileOfSomethingElseEndsTheRunWithNothingMarked) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"another packet id", packet_id_block("OTHER")},
      {"a whole block that is no message header", packet_id_block("REPLY") + std::string(128, 'x')},
      {"a blocks count below 2",
       packet_id_block("REPLY") + reply_blocks({.kept_text = "x"}).replace(116, 6, "1     ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir run_dir;
    const path& d = run_dir.path();
    const std::vector<Message> seen = {{.attr = LOCAL | ATTR_SENT}};
    const std::vector<Message> fresh = {{.attr = 0}, {}, {}};
    tobrane::make_area(d, "SEEN", seen);
    tobrane::make_area(d, "FRESH", fresh, 1);
    write_file(d / "Tobrane.Cfg", "1 SEEN SEEN\n2 FRESH REPLY\n");
    write_file(d / "REPLY.MSG", c.bytes);

    const RunResult result = test::run_tobrane(d, {"OUT"});

    EXPECT_EQ(result.err, BANNER + area_line(1, 1, 1) + "Area #2: 1-" + progress(1) + progress(2) +
                              "Fatal Error: Can't open REPLY.MSG\n");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(read_file(d / "REPLY.MSG"), c.bytes);
    EXPECT_EQ(tobrane::mark(d, "SEEN"), 1u);
    EXPECT_EQ(tobrane::attrs(d, "FRESH"), attrs_of(fresh));
    EXPECT_EQ(tobrane::mark(d, "FRESH"), 1u);
  }
}

// An interrupted run may leave a last message whose blocks did not all reach
// the file, or part of a block: it is cut off before the first new reply.
TEST_F(ExportTest, ATornLastMessageIsCutOffBeforeTheNewRepliesGoBehind) {
  const std::string id_block = packet_id_block("REPLY");
  const std::string earlier = id_block + reply_blocks({.kept_text = "earlier\r", .logical_number = 1});
  const std::string torn = reply_blocks({.kept_text = std::string(300, 't'), .body_blocks = 3, .logical_number = 2});
  struct Case {
    std::string existing;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {earlier + torn.substr(0, 1), earlier},
      {earlier + torn.substr(0, 128), earlier},
      {earlier + torn.substr(0, 200), earlier},
      {earlier + torn.substr(0, torn.size() - 128), earlier},
      {id_block.substr(0, 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.existing.size()) + " bytes there");
    const TempDir run_dir;
    const path& d = run_dir.path();
    tobrane::make_area(d, "AREA", {{.text = "new\r"}});
    write_file(d / "Tobrane.Cfg", "1 AREA REPLY\n");
    write_file(d / "REPLY.MSG", c.existing);

    const RunResult result = test::run_tobrane(d, {"OUT"});

    EXPECT_EQ(result.err, BANNER + area_line(1, 1, 1) + summary(1, 0));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(d / "REPLY.MSG"),
              (c.kept.empty() ? id_block : c.kept) + reply_blocks({.kept_text = "new\r", .logical_number = 1}));
  }
}

TEST_F(ExportTest, AFailedWriteCutsTheReplyFileBackToItsLastWholeMessage) {
  if (!test::can_limit_file_size()) GTEST_SKIP() << "no file size limit on this system";
  const std::vector<Message> messages = {{}, {.text = std::string(2000, 'x')}, {}};
  make_area("AREA", messages);
  write_config("1 AREA REPLY\n");

  // Room for the packet id block, the first message and part of the second.
  const RunResult result = run_tobrane_with_file_size_limit(dir.path(), "OUT", 3 * 128 + 1000);

  EXPECT_EQ(result.err, BANNER + "Area #1: 1-" + progress(1) + progress(2) + "Fatal Error: Can't write REPLY.MSG\n");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(read_file(dir / "REPLY.MSG"),
            packet_id_block("REPLY") + reply_blocks({.kept_text = "Hello\r", .logical_number = 1}));
  EXPECT_EQ(attrs("AREA"), with(attrs_of(messages), {0}));
  EXPECT_EQ(mark("AREA"), 0u);
}

// The journal fills up before any reply is written (room for the packet id
// block, not for the journal's first record): the error names the journal,
// nothing is marked, and the reply file keeps its block only.
TEST_F(ExportTest, AJournalThatCannotBeWrittenIsNamedInTheError) {
  if (!test::can_limit_file_size()) GTEST_SKIP() << "no file size limit on this system";
  const std::vector<Message> messages(10, Message{});
  make_area("AREA", messages);
  write_config("1 AREA REPLY\n");

  const RunResult result = run_tobrane_with_file_size_limit(dir.path(), "OUT", 200);

  EXPECT_EQ(result.err, BANNER + "Area #1: 1-" + progress(1) + "Fatal Error: Can't write REPLY.MSG.journal\n");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(read_file(dir / "REPLY.MSG"), packet_id_block("REPLY"));
  EXPECT_EQ(attrs("AREA"), attrs_of(messages));
  EXPECT_EQ(mark("AREA"), 0u);
}

// Marks that cannot be written (every due header lies beyond the file size
// limit): the first failure ends the area for this run, with one error line;
// its replies leave the reply file in one cut, and the next area goes out.
TEST_F(ExportTest, AMarkThatFailsEndsItsAreaOnceAndTheRunGoesOn) {
  if (!test::can_limit_file_size()) GTEST_SKIP() << "no file size limit on this system";
  std::vector<Message> stuck(60, Message{.attr = 0, .text = std::string(600, 'n')});
  stuck.resize(stuck.size() + 40, Message{});
  make_area("STUCK", stuck);
  make_area("FINE", {{}});
  write_config("1 STUCK REPLY\n2 FINE REPLY\n");
  const uint64_t limit = 20000;
  ASSERT_GT(test::fs::file_size(dir / "STUCK.sqd"), 60 * 600 + 1000u);

  const RunResult result = run_tobrane_with_file_size_limit(dir.path(), "OUT", limit);

  EXPECT_EQ(result.err, BANNER + area_line(1, 1, 61).substr(0, area_line(1, 1, 61).size() - 1) +
                            "Error: Can't mark message\n\n" + area_line(2, 1, 1) + summary(1, 1));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(read_file(dir / "REPLY.MSG"),
            packet_id_block("REPLY") + reply_blocks({.area = 2, .kept_text = "Hello\r", .logical_number = 1}));
  EXPECT_EQ(attrs("STUCK"), attrs_of(stuck));
  EXPECT_EQ(mark("STUCK"), 0u);
  EXPECT_EQ(attrs("FINE"), std::vector<uint32_t>{LOCAL | EXPORTED});
  EXPECT_FALSE(test::fs::exists(dir / "REPLY.MSG.journal"));
}

// A packet from elsewhere, imported, then made local and unsent: the export
// gives back each body without its trailer, with our tear line instead.
TEST_F(ExportTest, ImportedMessagesComeBackWithTheirBodies) {
  struct Original {
    int32_t conference;
    bool is_private;
    std::string text;
    std::string kept;
    std::size_t reply_body_blocks;  // of the stored text, which ends in a NUL
  };
  std::string long_text;
  for (int line = 0; line < 12; ++line) long_text += "Line " + std::to_string(line) + " of a longer message.\r";
  const std::vector<Original> originals = {
      {1, false, "Hi all,\rhow are you?\r\r--- Reader 1.0\r * Origin: Some BBS (1:234/5)\r", "Hi all,\rhow are you?\r", 1},
      {2, true, "Just between us.\r * Origin: Other BBS (1:2/3)\r", "Just between us.", 1},
      {1, false, long_text, long_text, 3},
      {2, false, "Line feeds\n\rand \x81\xE4 high bytes\r", "Line feeds\n\rand \x81\xE4 high bytes\r", 1},
  };
  std::string packet = packet_id_block("Some BBS");
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const Original& o = originals[i];
    packet += reply_blocks({.area = o.conference,
                            .kept_text = o.text,
                            .tear_line = "",
                            .body_blocks = (o.text.size() + 127) / 128,
                            .logical_number = static_cast<uint16_t>(i + 1),
                            .is_private = o.is_private});
  }
  write_file(dir / "MESSAGES.DAT", packet);
  write_config("1 ONE BACK\n2 TWO BACK\n");
  const RunResult imported = test::run_tobrane(dir.path(), {"IN"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  for (const char* name : {"ONE", "TWO"}) {
    test::HeaderRewriter area;
    ASSERT_TRUE(test::HeaderRewriter::open((dir / name).string(), &area).ok());
    for (uint32_t n = 1; n <= area.count(); ++n) {
      const Status rewritten =
          area.rewrite(n, [&](MessageHeader& header) { header.attr = LOCAL | (header.attr & ATTR_PRIVATE); });
      ASSERT_EQ(rewritten.code(), StatusCode::ok) << rewritten.message();
    }
  }

  const RunResult result = run_out();

  EXPECT_EQ(result.err, BANNER + area_line(1, 1, 2) + area_line(2, 1, 2) + summary(4, 0));
  EXPECT_EQ(result.exit_code, 0);
  std::string expected = packet_id_block("BACK");
  uint16_t logical_number = 0;
  for (int32_t conference : {1, 2}) {
    for (const Original& o : originals) {
      if (o.conference != conference) continue;
      expected += reply_blocks({.area = conference,
                                .kept_text = o.kept,
                                .body_blocks = o.reply_body_blocks,
                                .logical_number = ++logical_number,
                                .is_private = o.is_private});
    }
  }
  EXPECT_EQ(read_file(dir / "BACK.MSG"), expected);
}

// An index record that points nowhere: that message cannot be opened, the
// others still go, and the mark still moves.
TEST_F(ExportTest, AMessageThatCannotBeOpenedIsCountedAndPassedOver) {
  make_area("AREA", {{}, {}, {}});
  write_config("1 AREA REPLY\n");
  const std::string index = read_file(dir / "AREA.sqi");
  std::string broken = index;
  broken.replace(12, 4, std::string(4, '\0'));  // record 2's frame offset
  write_file(dir / "AREA.sqi", broken);

  const RunResult result = run_out();

  write_file(dir / "AREA.sqi", index);
  EXPECT_EQ(result.err, BANNER + "Area #1: 1-" + progress(1) + progress(2) + "Error: Can't open message\n" +
                            progress(3) + "\n" + summary(2, 1));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(read_file(dir / "REPLY.MSG"), packet_id_block("REPLY") +
                                              reply_blocks({.kept_text = "Hello\r", .logical_number = 1}) +
                                              reply_blocks({.kept_text = "Hello\r", .logical_number = 2}));
  EXPECT_EQ(attrs("AREA"), (std::vector<uint32_t>{LOCAL | EXPORTED, LOCAL, LOCAL | EXPORTED}));
  EXPECT_EQ(mark("AREA"), 3u);
}

// A message another editor wrote without the UMSGID-valid bit (0x20000) and
// without its UMSGID in the header: the mark stores both, as every header the
// engine writes does, and the index hash is that of its header. Nothing else
// of either file changes.
TEST_F(ExportTest, TheMarkOfAMessageWithoutAValidUmsgidStoresIt) {
  test::BuiltMessage local;
  local.attr = ATTR_LOCAL;
  local.to = "Joe User";
  local.text = std::string("Hello\r\0", 7);
  local.umsgid = 7;
  local.umsgid_in_header = false;
  test::SquishBuilder builder;
  builder.message(local);
  builder.write(dir / "AREA");
  write_config("1 AREA REPLY\n");
  const std::string data = read_file(dir / "AREA.sqd");
  const std::string index = read_file(dir / "AREA.sqi");
  const std::size_t header_at = builder.message_offset(1) + 28;
  ASSERT_EQ(test::get_le32(data, header_at), 0x00000100u);
  ASSERT_EQ(test::get_le32(data, header_at + 214), 0u);

  const RunResult result = run_out();

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, BANNER + area_line(1, 1, 1) + summary(1, 0));
  std::string expected_data = data;
  test::put_le32(expected_data, header_at, 0x00030108);
  test::put_le32(expected_data, header_at + 214, 7);
  test::put_le32(expected_data, 16, 7);  // the high-water mark: message 1's UMSGID
  EXPECT_EQ(test::to_hex(read_file(dir / "AREA.sqd")), test::to_hex(expected_data));
  EXPECT_EQ(test::to_hex(read_file(dir / "AREA.sqi")), test::to_hex(index));
  EXPECT_EQ(test::get_le32(index, 8), 0x1577CFD2u);  // the hash of "Joe User"
}

// The six-digit `blocks` field holds at most 999999 blocks, header included:
// a longer message cannot be written without breaking the reply file.
TEST_F(ExportTest, AMessageTooLongForTheBlocksFieldIsReportedAndLeftAsItWas) {
  const std::vector<Message> messages = {{.text = std::string(999998 * 128, 'x')}, {}};
  make_area("AREA", messages);
  write_config("1 AREA REPLY\n");

  const RunResult result = run_out();

  EXPECT_EQ(result.err, BANNER + "Area #1: 1-" + progress(1) + "Error: Message too long to export\n" + progress(2) +
                            "\n" + summary(1, 1));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(read_file(dir / "REPLY.MSG"),
            packet_id_block("REPLY") + reply_blocks({.kept_text = "Hello\r", .logical_number = 1}));
  EXPECT_EQ(attrs("AREA"), with(attrs_of(messages), {1}));
}

// Each read of the message base fails in turn. Whatever fails, the reply file
// holds exactly the messages marked, and every error reported makes the result
// 1. A text that cannot be read is reported, counted and left as it was, and
// its area keeps its mark; a message that cannot be marked is taken out of the
// reply file again with those behind it, and ends its area for the run; an
// area whose lock cannot be taken is left as it was.
TEST_F(ExportTest, EveryFailedReadLeavesTheReplyFileAndTheMarksInStep) {
  const std::vector<Message> messages = {{.text = "First\r"}, {.text = "Second\r"}};
  bool text_read_failed = false;
  bool mark_failed = false;
  bool area_failed = false;
  for (uint64_t failing = 1;; ++failing) {
    SCOPED_TRACE("read " + std::to_string(failing) + " fails");
    const TempDir run_dir;
    const path& d = run_dir.path();
    tobrane::make_area(d, "AREA", messages);
    const AreaList areas = {AreaEntry{1, (d / "AREA").string(), "REPLY"}};
    int result = -1;
    uint64_t reads = 0;
    {
      test::InProcessRun in_process(d);
      FaultInjector faults(FaultPlan{.fail_read = failing});
      result = run_export(test::session(), areas, stderr);
      reads = faults.reads();
    }
    if (failing > reads) break;

    const std::vector<uint32_t> after = tobrane::attrs(d, "AREA");
    ASSERT_EQ(after.size(), messages.size());
    std::string expected = packet_id_block("REPLY");
    uint16_t logical_number = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (after[i] == (LOCAL | EXPORTED)) {
        expected += reply_blocks({.kept_text = messages[i].text, .logical_number = ++logical_number});
      } else {
        EXPECT_EQ(after[i], LOCAL);
      }
    }
    if (logical_number == 0) {
      EXPECT_FALSE(test::fs::exists(d / "REPLY.MSG"));
    } else {
      EXPECT_EQ(read_file(d / "REPLY.MSG"), expected);
    }
    const std::string err = read_file(d / "stderr");
    EXPECT_EQ(result, err.find("Error: ") == std::string::npos ? 0 : 1) << err;
    // A read that fails, in the scan or under the lock, leaves its message
    // for the next run: none is passed over as one that cannot be opened.
    EXPECT_EQ(err.find("Error: Can't open message\n"), std::string::npos) << err;

    if (err.find("Error: Can't read message\n") != std::string::npos && after[0] == LOCAL) {
      text_read_failed = true;
      EXPECT_EQ(err, "Area #1: 1-" + progress(1) + "Error: Can't read message\n" + progress(2) + "\n" + summary(1, 1));
      EXPECT_EQ(after[1], LOCAL | EXPORTED);
      // The unread message is still due: the next run scans it again.
      EXPECT_EQ(tobrane::mark(d, "AREA"), 0u);
    }
    if (err.find("Error: Can't mark message\n") != std::string::npos && after[1] == LOCAL) {
      if (after[0] == LOCAL) {
        // The area's lock could not be taken (its base header did not read),
        // or the first mark failed: the whole area stays as it was, reported once.
        area_failed = true;
        EXPECT_EQ(err, "Area #1: 1-" + progress(1) + "Error: Can't mark message\n\n" + summary(0, 1));
      } else {
        // The second mark failed: the area ends there for this run.
        mark_failed = true;
        EXPECT_EQ(err,
                  "Area #1: 1-" + progress(1) + progress(2) + "Error: Can't mark message\n\n" + summary(1, 1));
      }
      EXPECT_EQ(tobrane::mark(d, "AREA"), 0u);
    }
  }
  EXPECT_TRUE(text_read_failed) << "no failing read hit the first message's text";
  EXPECT_TRUE(mark_failed) << "no failing read hit the marking of the second message";
  EXPECT_TRUE(area_failed) << "no failing read hit the area's lock";
}

}  // namespace
}  // namespace tobrane
