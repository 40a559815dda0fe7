// The import's area selection across messages and its store failures (a
// message file whose reads fail part way: tests/posix/import_stream_test.cpp).
#include "qwk/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "msgbase/file.h"
#include "tests/qwk/import_fixture.h"
#include "tests/support/area_reader.h"
#include "tests/support/qwk_packet.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

// Some tests pass messages to store_message with a state of their own, to see the open area
// between two messages; the others run import_messages on a packet file, to see its return value
// and its report.
class ImportUnit : public ImportFixture {
 protected:
  // The packet in a file of its own, open for reading.
  std::FILE* packet_stream(const std::string& packet) {
    // The packet is written whole before the open, so the stream starts at its first byte. The
    // caller checks the stream for null and closes it.
    write_file(dir / "MESSAGES.DAT", packet);
    return std::fopen((dir / "MESSAGES.DAT").string().c_str(), "rb");
  }
};

// One state goes through conferences 9, 3, 9, 3, 7, 7, 3 and 5, so each step starts from the slot
// the step before left behind.
TEST_F(ImportUnit, AreaSlotFollowsTheConferences) {
  // Conference 3 is listed twice with different bases, so a wrong choice would leave a file
  // behind. Area 7 has to fail on opening: its base is in a subdirectory that this test does not
  // create.
  const AreaList areas = {{3, base("a3"), "P"}, {5, base("a5"), "P"}, {7, base("missing/a7"), "P"},
                          {3, base("duplicate"), "P"}};
  ImportState state(test::session());

  // An unconfigured conference touches nothing, not even at the start.
  EXPECT_EQ(store_message(state, header_in(9), "x", areas), STORE_NOT_CONFIGURED);
  EXPECT_FALSE(state.current_area);
  EXPECT_EQ(state.current_conference, 0xFFFF);

  EXPECT_EQ(store_message(state, header_in(3), "1", areas), STORE_OK);
  ASSERT_TRUE(state.current_area);
  const AreaHandle* area3 = state.current_area.get();
  EXPECT_EQ(state.current_conference, 3);

  EXPECT_EQ(store_message(state, header_in(9), "x", areas), STORE_NOT_CONFIGURED);
  EXPECT_EQ(state.current_area.get(), area3);
  EXPECT_EQ(state.current_conference, 3);

  EXPECT_EQ(store_message(state, header_in(3), "2", areas), STORE_OK);
  EXPECT_EQ(state.current_area.get(), area3);  // kept, not reopened

  // A failed open empties the slot and is tried again by the next message.
  EXPECT_EQ(store_message(state, header_in(7), "x", areas), STORE_CANT_OPEN_AREA);
  EXPECT_FALSE(state.current_area);
  // The number moves on to 7 although no area is open, so an equal number alone does not mean that
  // the slot can be used: the next message for 7 has to look at the slot too.
  EXPECT_EQ(state.current_conference, 7);
  EXPECT_EQ(store_message(state, header_in(7), "x", areas), STORE_CANT_OPEN_AREA);
  EXPECT_FALSE(state.current_area);

  EXPECT_EQ(store_message(state, header_in(3), "3", areas), STORE_OK);
  EXPECT_EQ(store_message(state, header_in(5), "4", areas), STORE_OK);
  EXPECT_EQ(state.current_conference, 5);
  close_area(state.current_area);

  const auto a3 = read_area(base("a3"));
  ASSERT_EQ(a3.size(), 3u);
  // The length is given because the stored text includes its NUL, at which a plain string literal
  // would end.
  EXPECT_EQ(a3[2].text, std::string("3\0", 2));
  EXPECT_EQ(read_area(base("a5")).size(), 1u);
  EXPECT_FALSE(fs::exists(base("duplicate") + ".sqd"));  // the first entry of a number wins
}

TEST_F(ImportUnit, FailedWriteIsReportedAndLeavesTheAreaOpen) {
  const AreaList areas = {{4, base("a4"), "P"}};
  ImportState state(test::session());
  ASSERT_EQ(store_message(state, header_in(4), "kept", areas), STORE_OK);
  const AreaHandle* area = state.current_area.get();
  {
    // The injector lives only in this block, since the message after it has to be written
    // normally.
    FaultPlan plan;
    plan.fail_write = 1;
    plan.fail_later_writes = true;
    FaultInjector faults(plan);
    EXPECT_EQ(store_message(state, header_in(4), "lost", areas), STORE_CANT_WRITE);
  }
  EXPECT_EQ(state.current_area.get(), area);
  EXPECT_EQ(store_message(state, header_in(4), "after", areas), STORE_OK);
  close_area(state.current_area);

  const auto stored = read_area(base("a4"));
  // "kept" and "after" are there; the failed message between them leaves no empty or partial one.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].text, std::string("after\0", 6));
}

TEST_F(ImportUnit, StoreFailuresAreReportedByConference) {
  // The area exists; then every write fails, as on a full disk.
  const AreaList areas = {{4, base("a4"), "P"}};
  {
    // Created and closed before the faults begin, so that the import gets past opening the area
    // and fails on the messages themselves.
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
    // The result is 1 although two messages fail: it tells that there were errors, and the report
    // gives their number.
    EXPECT_EQ(import_messages(test::session(), file, static_cast<int64_t>(packet.size()), areas, stdout, err), 1);
  }
  std::fclose(file);
  const std::string text = test::read_stream(err);
  std::fclose(err);
  const std::string error = "Error: Can't write message in area #4\n";
  // The counter is padded to five columns and followed by five backspaces, so the next output
  // starts over it: "1" and four spaces, then the error line, then "2". A failed message still
  // counts in the total, and the first failure does not stop the second message.
  const std::string expected = "\nArea 4    : 1    \b\b\b\b\b" + error + "2    \b\b\b\b\b" + error +
                               "\n\nTotal # of messages: 2\nErrors: 2\nSpeed: ";
  // Only the beginning is compared, because the speed that follows differs from run to run.
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(read_area(base("a4")).size(), 0u);
}

TEST_F(ImportUnit, FileOfUnknownSizeImportsLikeAnyOther) {
  QwkMessageFields big;
  big.conference = 4;
  big.body = std::string(200000, 'b') + "end";  // larger than one read step
  QwkMessageFields cut = big;
  // The header claims 999999 blocks but three bytes follow, so the packet ends inside this
  // message. With no file size to check the claim against, the text has to end where the reading
  // does.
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
  // The cut message counts as imported and not as an error.
  EXPECT_NE(text.find("\n\nTotal # of messages: 2\nErrors: 0\n"), std::string::npos) << text;
  const auto stored = read_area(base("a4"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].text, big.body + '\0');
  EXPECT_EQ(stored[1].text, std::string("cut\0", 4));
}

}  // namespace
}  // namespace tobrane::test
