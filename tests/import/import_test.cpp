// The import's area selection across messages and its store failures (a
// message file whose reads fail part way: tests/import/import_stream_posix_test.cpp).
#include "qwk/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file/file.h"
#include "tests/import/import_fixture.h"
#include "tests/support/area_reader.h"
#include "tests/support/qwk_packet.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

class ImportUnit : public ImportFixture {
 protected:
  // The packet in a file of its own, open for reading.
  std::FILE* packet_stream(const std::string& packet) {
    write_file(dir / "MESSAGES.DAT", packet);
    return std::fopen((dir / "MESSAGES.DAT").string().c_str(), "rb");
  }
};

// The area of each message follows its conference: an unconfigured
// conference touches nothing, the area in hand serves the messages that
// follow it, a failed open is tried again by the next message, and the first
// entry of a number wins.
TEST_F(ImportUnit, AreaSlotFollowsTheConferences) {
  const AreaList areas = {{3, base("a3"), "P"}, {5, base("a5"), "P"}, {7, base("missing/a7"), "P"},
                          {3, base("duplicate"), "P"}};
  std::vector<QwkMessageFields> messages;
  for (uint16_t conference : {9, 3, 9, 3, 7, 7, 3, 5}) {
    QwkMessageFields m;
    m.conference = conference;
    m.body = std::to_string(messages.size() + 1) + QWK_CR;
    messages.push_back(m);
  }
  const std::string packet = qwk_packet(messages);
  std::FILE* file = packet_stream(packet);
  ASSERT_NE(file, nullptr);
  std::FILE* err = std::tmpfile();

  EXPECT_EQ(import_messages(test::session(), file, static_cast<int64_t>(packet.size()), areas, stdout, err), 1);
  std::fclose(file);
  const std::string text = test::read_stream(err);
  std::fclose(err);

  const std::string expected = "\nArea 9    : 1    \b\b\b\b\bError: Area #9 not in CFG file\n"
                               "\nArea 3    : 1    \b\b\b\b\b"
                               "\nArea 9    : 1    \b\b\b\b\bError: Area #9 not in CFG file\n"
                               "\nArea 3    : 1    \b\b\b\b\b"
                               "\nArea 7    : 1    \b\b\b\b\bError: Can't open area #7\n"
                               "2    \b\b\b\b\bError: Can't open area #7\n"
                               "\nArea 3    : 1    \b\b\b\b\b"
                               "\nArea 5    : 1    \b\b\b\b\b"
                               "\n\nTotal # of messages: 8\nErrors: 4\nSpeed: ";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  const auto a3 = read_area(base("a3"));
  ASSERT_EQ(a3.size(), 3u);
  EXPECT_EQ(a3[0].text, "2\r" + std::string(1, '\0'));
  EXPECT_EQ(a3[1].text, "4\r" + std::string(1, '\0'));
  EXPECT_EQ(a3[2].text, "7\r" + std::string(1, '\0'));
  const auto a5 = read_area(base("a5"));
  ASSERT_EQ(a5.size(), 1u);
  EXPECT_EQ(a5[0].text, "8\r" + std::string(1, '\0'));
  EXPECT_FALSE(fs::exists(base("duplicate") + ".sqd"));  // the first entry of a number wins
}

// A write that fails fails its message alone: the area stays in use and the
// message after it is stored. The middle message, larger than a group, is
// committed on its own, after the first one's group.
TEST_F(ImportUnit, FailedWriteIsReportedAndLeavesTheAreaOpen) {
  const AreaList areas = {{4, base("a4"), "P"}};
  {
    AreaPtr area = open_area(test::session(), base("a4").c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
  }
  std::vector<QwkMessageFields> messages(3);
  for (QwkMessageFields& m : messages) m.conference = 4;
  messages[0].body = std::string("kept") + QWK_CR;
  messages[1].body = std::string(GROUP_MAX_BYTES, 'l');
  messages[2].body = std::string("after") + QWK_CR;
  const std::string packet = qwk_packet(messages);
  std::FILE* file = packet_stream(packet);
  ASSERT_NE(file, nullptr);
  std::FILE* err = std::tmpfile();
  {
    // Writes 1 to 3 commit the first message; 4 is the large one's frame.
    FaultPlan plan;
    plan.fail_write = 4;
    FaultInjector faults(plan);
    EXPECT_EQ(import_messages(test::session(), file, static_cast<int64_t>(packet.size()), areas, stdout, err), 1);
  }
  std::fclose(file);
  const std::string text = test::read_stream(err);
  std::fclose(err);
  const std::string expected = "\nArea 4    : 1    \b\b\b\b\b2    \b\b\b\b\bError: Can't write message in area #4\n"
                               "3    \b\b\b\b\b\n\nTotal # of messages: 3\nErrors: 1\nSpeed: ";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  const auto stored = read_area(base("a4"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].text, "kept\r" + std::string(1, '\0'));
  EXPECT_EQ(stored[1].text, "after\r" + std::string(1, '\0'));
}

TEST_F(ImportUnit, StoreFailuresAreReportedByConference) {
  // The area exists; then every write fails, as on a full disk.
  const AreaList areas = {{4, base("a4"), "P"}};
  {
    AreaPtr area = open_area(test::session(), base("a4").c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
  }
  QwkMessageFields m;
  m.conference = 4;
  const std::string packet = qwk_packet({m, m});
  std::FILE* file = packet_stream(packet);
  ASSERT_NE(file, nullptr);
  std::FILE* err = std::tmpfile();

  FaultPlan plan;
  plan.fail_write = 1;
  plan.fail_later_writes = true;
  {
    FaultInjector faults(plan);
    EXPECT_EQ(import_messages(test::session(), file, static_cast<int64_t>(packet.size()), areas, stdout, err), 1);
  }
  std::fclose(file);
  const std::string text = test::read_stream(err);
  std::fclose(err);
  const std::string error = "Error: Can't write message in area #4\n";
  const std::string expected = "\nArea 4    : 1    \b\b\b\b\b" + error + "2    \b\b\b\b\b" + error +
                               "\n\nTotal # of messages: 2\nErrors: 2\nSpeed: ";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(read_area(base("a4")).size(), 0u);
}

TEST_F(ImportUnit, FileOfUnknownSizeImportsLikeAnyOther) {
  QwkMessageFields big;
  big.conference = 4;
  big.body = std::string(200000, 'b') + "end";  // larger than one read step
  QwkMessageFields cut = big;
  cut.blocks = "999999";
  cut.body = "cut";
  std::string packet = qwk_packet({big}) + qwk_header_block(cut) + "cut";
  std::FILE* file = packet_stream(packet);
  ASSERT_NE(file, nullptr);
  std::FILE* err = std::tmpfile();
  const AreaList areas = {{4, base("a4"), "P"}};

  EXPECT_EQ(import_messages(test::session(), file, -1, areas, stdout, err), 0);
  std::fclose(file);
  const std::string text = test::read_stream(err);
  std::fclose(err);
  EXPECT_NE(text.find("\n\nTotal # of messages: 2\nErrors: 0\n"), std::string::npos) << text;
  const auto stored = read_area(base("a4"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].text, big.body + '\0');
  EXPECT_EQ(stored[1].text, std::string("cut\0", 4));
}

}  // namespace
}  // namespace tobrane::test
