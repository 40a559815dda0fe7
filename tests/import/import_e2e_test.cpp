// `tobrane IN` as a user runs it: a packet and a configuration in a scratch
// directory, every byte printed, the exit code, and every stored message read
// back from the Squish areas.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "tests/support/area_reader.h"
#include "tests/support/qwk_packet.h"
#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

// Compared against standard output, while headings, counts, area errors and the summary are
// compared against standard error. One copy is expected for each rejected header.
const std::string HEADER_ERROR = "Error: Error in message header, skipping message.\n";

// Real packets made by other BBS software, kept beside the project in
// shared/ (TOBRANE_QWK_SAMPLES names another folder).
fs::path sample_dir() {
  // Only an unset variable selects the default folder. A variable that is set is used as it
  // stands, even when it is empty.
  const char* configured = std::getenv("TOBRANE_QWK_SAMPLES");
  if (configured != nullptr) return fs::path(configured);
  // The ".." is folded in the text of the path, without touching the disk, so the skip message
  // shows a plain path even where the folder does not exist.
  return (fs::path(TOBRANE_SOURCE_DIR) / ".." / "shared" / "qwk-samples").lexically_normal();
}

// A missing sample skips the test, naming the folder looked in; where CI has
// the samples beside the project (TOBRANE_REQUIRE_SAMPLES), it fails it, so
// that a wrong path cannot pass quietly.
#define SKIP_WITHOUT_SAMPLE(file)                                                                       \
  if (!fs::exists(file)) {                                                                             \
    if (std::getenv("TOBRANE_REQUIRE_SAMPLES") != nullptr) FAIL() << (file) << " is missing";           \
    GTEST_SKIP() << "no real sample packets: " << (file) << " is missing (looked in " << sample_dir() \
                 << ")";                                                                               \
  }

// The number is left-aligned in five columns: conference 3 gives "Area 3    : " and 65535 fills
// the width exactly. The leading line end separates the heading from the count or summary before
// it.
std::string heading(int conference) {
  char text[32];
  std::snprintf(text, sizeof text, "\nArea %-5d: ", conference);
  return text;
}

// Five columns are printed and then five backspaces, so on a terminal the next count overwrites
// this one. In captured output nothing is erased: two messages appear as count(1) + count(2), one
// after the other.
std::string count(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%-5d\b\b\b\b\b", n);
  return text;
}

// The year is counted from 1980, not from 0 or 1900: 19 is 1999, 20 is 2000 and 46 is 2026. The
// seconds are not set here.
MsgStamp stamp(int year_field, int month, int day, int hours, int minutes) {
  MsgStamp s;
  s.set_year(year_field);
  s.set_month(month);
  s.set_day(day);
  s.set_hours(hours);
  s.set_minutes(minutes);
  return s;
}

// The defaults describe what a default QwkMessageFields is stored as, so a test overrides just the
// fields its packet changes. Neither the UMSGID bit in attr nor the closing NUL in text belongs
// here, because expect_message() adds both.
struct Expected {
  uint32_t attr = 0;
  std::string from = "Sysop";
  std::string to = "All";
  std::string subject = "Test";
  MsgStamp written = stamp(19, 12, 31, 23, 59);
  std::string fts_date = "31 Dec 99  23:59:00";
  std::string text = "Hello\r";
};

// The message base marks every header it writes as carrying its UMSGID.
constexpr uint32_t ATTR_UMSGID = 0x20000;

// Checks one stored message completely, apart from the arrival stamp, which depends on the clock
// and is only checked for plausibility. Failures do not stop it, so one run shows every field that
// differs.
void expect_message(const StoredMessage& m, const Expected& e) {
  EXPECT_EQ(m.header.attr, e.attr | ATTR_UMSGID);
  EXPECT_EQ(std::string(m.header.from), e.from);
  EXPECT_EQ(std::string(m.header.to), e.to);
  EXPECT_EQ(std::string(m.header.subject), e.subject);
  EXPECT_EQ(m.header.date_written, e.written);
  // The string is built from the whole array, so the field's size and terminator are checked as
  // well: 19 characters such as "31 Dec 99  23:59:00" and one NUL make 20 bytes.
  EXPECT_EQ(std::string(m.header.fts_date, sizeof m.header.fts_date), e.fts_date + '\0');
  // Stored with its terminator, and the terminator counted in the length.
  EXPECT_EQ(m.text, e.text + '\0');

  // Arrival is the local time of the run.
  const std::time_t now = std::time(nullptr);
  // Copied at once, because localtime() returns a pointer to shared storage that a later call may
  // overwrite.
  const std::tm local = *std::localtime(&now);
  const MsgStamp& arrived = m.header.date_arrived;
  EXPECT_NE(arrived.date, 0);
  // tm_year counts from 1900 and the stamp from 1980, hence the conversion. A difference of one
  // year is accepted, so a message stored just before midnight on New Year's Eve and checked just
  // after it still passes.
  EXPECT_NEAR(static_cast<int>(arrived.year()), local.tm_year + 1900 - 1980, 1);
  EXPECT_GE(arrived.month(), 1u);
  EXPECT_LE(arrived.month(), 12u);
  EXPECT_GE(arrived.day(), 1u);
}

// Leaves sender, date, block count and the other fields at their defaults, for tests in which only
// the area and the text matter.
QwkMessageFields in_conference(uint16_t conference, const std::string& body) {
  QwkMessageFields m;
  m.conference = conference;
  m.body = body;
  return m;
}

// Each test gets a new fixture object and with it its own directory. Loops inside a test share
// that directory, so they rewrite the input files for each case and delete the area files wherever
// messages from the previous case would spoil the count.
class ImportE2E : public ::testing::Test {
 protected:
  void write_config(const std::string& text) { write_file(dir / "Tobrane.Cfg", text); }
  void write_packet(const std::string& bytes) { write_file(dir / "MESSAGES.DAT", bytes); }
  // The speed in the summary differs from run to run, so it is masked before the text is compared.
  // Standard output and the exit code are passed on unchanged.
  RunResult import() {
    RunResult result = run_tobrane(dir.path(), {"IN"});
    result.err = mask_speed(result.err);
    return result;
  }
  // Takes the name without an extension, as the configuration gives it. area_exists() adds ".sqd"
  // itself.
  std::vector<StoredMessage> area(const std::string& name) { return read_area((dir / name).string()); }
  bool area_exists(const std::string& name) { return fs::exists(dir / (name + ".sqd")); }

  TempDir dir;
};

// None of these files holds a complete message header behind the 128-byte packet block. The third,
// for example, has 228 bytes where 256 would be needed. An area is opened for a message, not for a
// configuration line, so area1 must not appear.
TEST_F(ImportE2E, PacketsWithoutMessagesEndAtOnce) {
  const struct {
    const char* name;
    std::string packet;
  } cases[] = {
      {"empty file", ""},
      {"packet header only", qwk_block_of("Produced by someone")},
      {"short trailing part", qwk_block_of("Produced by someone") + std::string(100, 'x')},
      {"short packet header", std::string(50, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("1 area1 PKT\n");
    write_packet(c.packet);
    // Calls the program directly instead of through import(), because the speed must be a literal
    // "0" when no messages were read, and masking would hide it.
    const RunResult r = run_tobrane(dir.path(), {"IN"});
    EXPECT_EQ(r.err, BANNER + import_summary(0, 0, "0"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(area_exists("area1"));
  }
}

// The first run finds no MESSAGES.DAT and the second finds a directory of that name; both must end
// alike. Exit code 2 stands for a fatal error, whereas messages that could not be stored give 1.
TEST_F(ImportE2E, MessageFileThatCannotBeOpenedIsFatal) {
  write_config("1 area1 PKT\n");
  RunResult r = import();
  EXPECT_EQ(r.err, BANNER + "Fatal Error: Can't open MESSAGES.DAT\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 2);

  // Only a regular file is read.
  fs::create_directory(dir / "MESSAGES.DAT");
  r = import();
  EXPECT_EQ(r.err, BANNER + "Fatal Error: Can't open MESSAGES.DAT\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 2);
}

// packet[i] is stored as expected[i]. All six messages travel in one packet, so a value carried
// over from one message to the next would show up as a difference in the later one.
TEST_F(ImportE2E, StoresHeaderFieldsDatesAndText) {
  std::vector<QwkMessageFields> packet(6);
  std::vector<Expected> expected(6);

  // Both '*' here and '+' in the next message must arrive as private, while '-' in the third
  // leaves the attribute at 0.
  packet[0].status = '*';
  packet[0].subject = "Hello";
  packet[0].body = "Line one" + std::string(1, QWK_CR) + "Line two" + QWK_CR;
  expected[0].attr = ATTR_PRIVATE;
  expected[0].subject = "Hello";
  expected[0].text = "Line one\rLine two\r";

  // Full fields keep every byte, an all-blank subject arrives as one blank,
  // and a body whose last block is full keeps its last byte.
  const std::string full_body = "First" + std::string(1, QWK_CR) + std::string(249, 'y') + "Z";
  packet[1].status = '+';
  // Exactly 25 characters, so the field has no trailing blank to trim and no room for a
  // terminator.
  packet[1].from = "Twenty-Five Characters Xy";
  packet[1].to = "A  B";
  packet[1].subject = "";
  packet[1].body = full_body;
  expected[1].attr = ATTR_PRIVATE;
  expected[1].from = "Twenty-Five Characters Xy";
  expected[1].to = "A  B";
  expected[1].subject = " ";
  expected[1].text = "First\r" + std::string(249, 'y') + "Z";
  // Guards the test data: 5 + 1 + 249 + 1 = 256 bytes, two full blocks. With any other length the
  // last block would be padded, and the case would no longer show that the final "Z" survives.
  ASSERT_EQ(full_body.size(), 2 * QWK_BLOCK);

  // Line feeds and inner blanks pass; trailing blanks go; years below 80
  // are 20YY.
  packet[2].status = '-';
  // Month, day and year, in that order. Year 00 becomes 2000, which the stamp holds as 20.
  packet[2].date = "01-01-00";
  packet[2].time = "00:00";
  packet[2].body = "a\nb  c" + std::string(1, QWK_CR) + "   ";
  expected[2].written = stamp(20, 1, 1, 0, 0);
  expected[2].fts_date = "01 Jan 00  00:00:00";
  expected[2].text = "a\nb  c\r";

  // The active byte is not looked at; a NUL ends the text.
  packet[3].active = 'X';
  // The length is passed explicitly, since a plain literal would already end at the NUL and "def"
  // would never reach the packet.
  packet[3].body = std::string("abc\0def", 7);
  expected[3].text = "abc";

  // An invalid month is repaired in the stored stamp too.
  packet[4].date = "13-05-99";
  packet[4].time = "07:08";
  expected[4].written = stamp(19, 1, 5, 7, 8);
  expected[4].fts_date = "05 Jan 99  07:08:00";

  // A body of blanks only is a single blank.
  packet[5].body = std::string(10, ' ');
  expected[5].text = " ";

  // One conference for all six, so a single heading is expected, followed by the counts 1 to 6.
  for (auto& m : packet) m.conference = 1;
  write_config("1 area1 PKT\n");
  write_packet(qwk_packet(packet));

  const RunResult r = import();
  std::string err = BANNER + heading(1);
  for (int n = 1; n <= 6; ++n) err += count(n);
  EXPECT_EQ(r.err, err + import_summary(6, 0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);

  const auto stored = area("area1");
  // Must stop the test on a mismatch, because the loop below indexes both vectors by the same
  // number.
  ASSERT_EQ(stored.size(), expected.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    expect_message(stored[i], expected[i]);
  }
}

// The count belongs to an unbroken run of one conference, not to an area: "four" is counted as 1
// again, although it is the third message in area3. Returning to an area must append to it, and
// the summary still totals all 4 messages.
TEST_F(ImportE2E, EachChangeOfConferenceStartsAHeadingAndSelectsItsArea) {
  write_config("3 area3 PKT\n5 area5 PKT\n");
  write_packet(qwk_packet({in_conference(3, "one"), in_conference(3, "two"), in_conference(5, "three"),
                           in_conference(3, "four")}));

  const RunResult r = import();
  EXPECT_EQ(r.err, BANNER + heading(3) + count(1) + count(2) + heading(5) + count(1) + heading(3) + count(1) +
                       import_summary(4, 0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);

  const auto area3 = area("area3");
  ASSERT_EQ(area3.size(), 3u);
  // The explicit length includes the NUL that is stored with the text: three letters and the
  // terminator make 4.
  EXPECT_EQ(area3[0].text, std::string("one\0", 4));
  EXPECT_EQ(area3[1].text, std::string("two\0", 4));
  EXPECT_EQ(area3[2].text, std::string("four\0", 5));
  const auto area5 = area("area5");
  ASSERT_EQ(area5.size(), 1u);
  EXPECT_EQ(area5[0].text, std::string("three\0", 6));
}

TEST_F(ImportE2E, FirstConferenceZeroOrFFFF) {
  // Conference 0 is the one "last shown" at start: no heading. 65535 is the
  // starting value of the selected conference, yet its area is opened.
  const struct {
    uint16_t conference;
    std::string heading;
  } cases[] = {{0, ""}, {65535, "\nArea 65535: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conference);
    // A directory for each case, so both can use the same area name without deleting files in
    // between. The fixture's own directory stays unused here.
    TempDir run;
    write_file(run / "Tobrane.Cfg", std::to_string(c.conference) + " area PKT\n");
    // The second message shows that the conference counts as selected after the first: no further
    // heading appears, and both land in the same area.
    write_file(run / "MESSAGES.DAT", qwk_packet({in_conference(c.conference, "x"), in_conference(c.conference, "y")}));
    RunResult r = run_tobrane(run.path(), {"IN"});
    EXPECT_EQ(mask_speed(r.err), BANNER + c.heading + count(1) + count(2) + import_summary(2, 0));
    EXPECT_EQ(r.exit_code, 0);
    const auto stored = read_area((run / "area").string());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].text, std::string("y\0", 2));
  }
}

// Messages without an area are still counted, so the summary reads 5 messages and 3 errors: two
// for conference 9 and one for 65535. The error is repeated for each message, not once per
// conference.
TEST_F(ImportE2E, UnconfiguredConferencesAreReportedAndLeaveTheOpenAreaAlone) {
  // The line for -1 must not serve conference 65535, which is what -1 turns into when cut to 16
  // bits. The line starting with a semicolon must not configure conference 9.
  write_config("3 area3 PKT\n; 9 is not here\n-1 other PKT\n");
  write_packet(qwk_packet({in_conference(3, "a"), in_conference(9, "b"), in_conference(9, "c"),
                           in_conference(65535, "d"), in_conference(3, "e")}));

  const RunResult r = import();
  EXPECT_EQ(r.err, BANNER + heading(3) + count(1) + heading(9) + count(1) + "Error: Area #9 not in CFG file\n" +
                       count(2) + "Error: Area #9 not in CFG file\n" + heading(65535) + count(1) +
                       "Error: Area #65535 not in CFG file\n" + heading(3) + count(1) + import_summary(5, 3));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);

  const auto area3 = area("area3");
  ASSERT_EQ(area3.size(), 2u);
  EXPECT_EQ(area3[1].text, std::string("e\0", 2));
  EXPECT_FALSE(area_exists("other"));
}

TEST_F(ImportE2E, AreaThatCannotBeCreatedFailsEachOfItsMessages) {
  // A plain file stands where the area path needs a directory, so creating "blocker/area" fails
  // whatever rights the user has.
  write_file(dir / "blocker", "a file, not a directory");
  write_config("7 blocker/area PKT\n3 area3 PKT\n");
  write_packet(qwk_packet({in_conference(7, "a"), in_conference(7, "b"), in_conference(3, "c")}));

  const RunResult r = import();
  // The second message for conference 7 gets its own error, so a failed open must not be taken for
  // a selected area. Conference 3 is imported normally afterwards.
  EXPECT_EQ(r.err, BANNER + heading(7) + count(1) + "Error: Can't open area #7\n" + count(2) +
                       "Error: Can't open area #7\n" + heading(3) + count(1) + import_summary(3, 2));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(area("area3").size(), 1u);
}

// The block count includes the header itself, so 1 or less leaves no body. Such a header is
// dropped and the very next block is read as a header, which is how the good message is still
// found. Dropped headers do not enter the summary or the exit code: it stays at 1 message, 0
// errors and exit code 0.
TEST_F(ImportE2E, HeaderWithoutBodyBlocksIsSkippedOnStandardOutput) {
  QwkMessageFields good = in_conference(1, "good");
  const struct {
    const char* name;
    std::string bad;   // what stands between the packet header and the good message
    int header_errors;
  } cases[] = {
      {"count 1", qwk_header_block([] { QwkMessageFields m; m.conference = 1; m.blocks = "1"; return m; }()), 1},
      {"count 0", qwk_header_block([] { QwkMessageFields m; m.conference = 1; m.blocks = "0"; return m; }()), 1},
      {"negative", qwk_header_block([] { QwkMessageFields m; m.conference = 1; m.blocks = "-4"; return m; }()), 1},
      {"no digits", qwk_header_block([] { QwkMessageFields m; m.conference = 1; m.blocks = "x2"; return m; }()), 1},
      // The blank block behind a blank count is read as the next header, and
      // its count is blank too.
      {"blank count", qwk_message([] { QwkMessageFields m; m.conference = 1; m.blocks = ""; m.body = ""; return m; }()),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("1 area1 PKT\n");
    write_packet(qwk_block_of("packet") + c.bad + qwk_message(good));
    // Removes the area left by the previous case, so that exactly one message is expected each
    // time. On the first pass the files do not exist, which fs::remove() reports by its return
    // value and not as an error.
    fs::remove(dir / "area1.sqd");
    fs::remove(dir / "area1.sqi");

    const RunResult r = import();
    std::string out;
    for (int i = 0; i < c.header_errors; ++i) out += HEADER_ERROR;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, BANNER + heading(1) + count(1) + import_summary(1, 0));
    EXPECT_EQ(r.exit_code, 0);
    const auto stored = area("area1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, std::string("good\0", 5));
  }
}

// Each spelling must be read as 3. The body has 201 bytes and so fills two blocks, which makes
// three with the header. A wrong value would either cut the text or miss the header of the message
// that follows.
TEST_F(ImportE2E, BlockCountsReadWhereverTheDigitsStand) {
  const struct {
    std::string blocks;
  } cases[] = {{"3"}, {"    3"}, {"     3"}, {"000003"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.blocks + "]");
    QwkMessageFields m = in_conference(1, std::string(200, 'b') + "E");
    m.blocks = c.blocks;
    write_config("1 area1 PKT\n");
    write_packet(qwk_packet({m, in_conference(1, "next")}));
    fs::remove(dir / "area1.sqd");
    fs::remove(dir / "area1.sqi");

    const RunResult r = import();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, BANNER + heading(1) + count(1) + count(2) + import_summary(2, 0));
    const auto stored = area("area1");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text, std::string(200, 'b') + "E" + '\0');
    EXPECT_EQ(stored[1].text, std::string("next\0", 5));
  }
}

// The claimed count is larger than what the file holds, and the text becomes whatever is there.
// With "4" the body should have 3 * 128 = 384 bytes; the second case supplies 192 and all of them
// are kept. A missing body is stored as a single blank, like a body of blanks. None of this counts
// as an error.
TEST_F(ImportE2E, BodyCutShortByTheEndOfTheFileIsStillStored) {
  QwkMessageFields m = in_conference(2, "");
  const struct {
    const char* name;
    std::string blocks;
    std::string body_present;  // the bytes of the body that the file holds
    std::string text;
  } cases[] = {
      {"one of three blocks", "4", "Part" + std::string(1, QWK_CR) + std::string(123, ' '), "Part\r"},
      {"a block and a half", "4", std::string(128, 'a') + std::string(64, 'b'), std::string(128, 'a') + std::string(64, 'b')},
      {"far more than the file", "999999", "short", "short"},
      {"no body at all", "3", "", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.blocks = c.blocks;
    write_config("2 area2 PKT\n");
    // The last message is put together by hand from a header block and raw bytes, so the file can
    // end in the middle of a block. The complete message in front shows that earlier ones are
    // unaffected.
    write_packet(qwk_packet({in_conference(2, "before")}) + qwk_header_block(m) + c.body_present);
    fs::remove(dir / "area2.sqd");
    fs::remove(dir / "area2.sqi");

    const RunResult r = import();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, BANNER + heading(2) + count(1) + count(2) + import_summary(2, 0));
    EXPECT_EQ(r.exit_code, 0);
    const auto stored = area("area2");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].text, c.text + '\0');
  }
}

// The files are copied first, so the areas are created in the scratch directory and not in the
// source tree. The expectations below repeat the example's contents, so changing the example means
// changing them too.
TEST_F(ImportE2E, BundledExampleImports) {
  const fs::path examples = fs::path(TOBRANE_SOURCE_DIR) / "examples";
  fs::copy_file(examples / "MESSAGES.DAT", dir / "MESSAGES.DAT");
  fs::copy_file(examples / "Tobrane.Cfg", dir / "Tobrane.Cfg");

  const RunResult r = import();
  EXPECT_EQ(r.err, BANNER + heading(1) + count(1) + count(2) + heading(2) + count(1) + import_summary(3, 0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);

  const auto general = area("general");
  ASSERT_EQ(general.size(), 2u);
  Expected welcome;
  welcome.subject = "Welcome to the example";
  welcome.written = stamp(46, 12, 14, 9, 30);
  welcome.fts_date = "14 Dec 26  09:30:00";
  welcome.text = "Hello everybody,\rthis packet is a small example for Tobrane.\r\rSysop\r";
  expect_message(general[0], welcome);
  EXPECT_EQ(std::string(general[1].header.from), "Joe User");
  // 17 characters, the line end and the stored NUL make 19.
  EXPECT_EQ(general[1].text, std::string("Thanks, it works.\r\0", 19));

  const auto secret = area("private");
  ASSERT_EQ(secret.size(), 1u);
  EXPECT_EQ(secret[0].header.attr, ATTR_PRIVATE | ATTR_UMSGID);
  EXPECT_EQ(std::string(secret[0].header.subject), "Private note");
}

// A real packet of other BBS software: the file under sample_dir() that is,
// or (zipped) holds, MESSAGES.DAT, the configuration, the heading printed
// before the count, and the one message it holds.
struct SamplePacket {
  // Also becomes part of the test's name, so it must be unique and, by GoogleTest's rules, consist
  // of letters, digits and underscores.
  std::string name;
  std::string file;
  bool zipped;
  std::string config;
  // Kept as text and not derived from a number, because a packet that starts with conference 0
  // prints no heading at all.
  std::string heading;
  std::string area;
  Expected message;
};

// Leaves attr at 0, so every sample is expected to be a public message.
Expected sample_message(const std::string& from, const std::string& to, const std::string& subject, MsgStamp written,
                        const std::string& fts_date, const std::string& text) {
  Expected e;
  e.from = from;
  e.to = to;
  e.subject = subject;
  e.written = written;
  e.fts_date = fts_date;
  e.text = text;
  return e;
}

// Years 44 and 46 are 2024 and 2026. The subject "This is a very long subje" is not a slip: it is
// 25 characters long, the full width of the field.
const SamplePacket SAMPLE_PACKETS[] = {
    {"PCBoard", "pcboard15/messages.dat", false, "0 pcboard PCB\n", "", "pcboard",
     sample_message("SYSOP", "ALL", "test", stamp(44, 4, 7, 10, 59), "07 Apr 24  10:59:00",
                    "dwedfwefwe\rfwehujiowefhuiofqwheioufhqqioupehfipweouqhfioweqhfiqweuhfiwequhfweiufhweuifhweui")},
    {"Vision3", "vision3/TESTBBS.QWK", true, "1 vision PKT\n", heading(1), "vision",
     sample_message("Felonius", "All", "This is a very long subje", stamp(46, 7, 1, 2, 44), "01 Jul 26  02:44:00",
                    "Did this long subject line come through?")},
};

// Test names and failures show the sample, not the bytes of the struct.
void PrintTo(const SamplePacket& sample, std::ostream* os) { *os << sample.name; }

// Joins the scratch directory and helpers of ImportE2E with a parameter, so the test body runs
// once for each sample.
class SamplePacketImport : public ImportE2E, public ::testing::WithParamInterface<SamplePacket> {};

TEST_P(SamplePacketImport, StoresItsMessage) {
  const SamplePacket& sample = GetParam();
  const fs::path file = sample_dir() / sample.file;
  // Has to stand directly in the test body, because the macro leaves the current function when it
  // skips or fails.
  SKIP_WITHOUT_SAMPLE(file);
  if (sample.zipped) {
    // Asked before the first shell command, so that a build unable to start the host's tools skips
    // instead of failing.
    if (!can_use_linux_tools()) {
      GTEST_SKIP() << "the sample is unpacked by the host's unzip, which the Windows build cannot start";
    }
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) {
      if (std::getenv("TOBRANE_REQUIRE_SAMPLES") != nullptr) FAIL() << "unzip is not installed";
      GTEST_SKIP() << "unzip is not installed";
    }
    // Extracts just MESSAGES.DAT into the scratch directory. -o overwrites without asking, so
    // unzip cannot stop to wait for an answer, and the quotes keep paths with blanks in one piece.
    const std::string command = "unzip -q -o '" + file.string() + "' MESSAGES.DAT -d '" + dir.path().string() + "'";
    // Stops here if unpacking fails; otherwise the import would report a missing MESSAGES.DAT and
    // hide the real cause.
    ASSERT_EQ(std::system(command.c_str()), 0);
  } else {
    fs::copy_file(file, dir / "MESSAGES.DAT");
  }
  write_config(sample.config);

  const RunResult r = import();
  EXPECT_EQ(r.err, BANNER + sample.heading + count(1) + import_summary(1, 0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
  const auto stored = area(sample.area);
  ASSERT_EQ(stored.size(), 1u);
  expect_message(stored[0], sample.message);
}

// The last argument names each case after its sample instead of by its index, so a filter or a
// failure report points to the packet directly.
INSTANTIATE_TEST_SUITE_P(Samples, SamplePacketImport, ::testing::ValuesIn(SAMPLE_PACKETS),
                         [](const ::testing::TestParamInfo<SamplePacket>& info) { return info.param.name; });

}  // namespace
}  // namespace tobrane::test
