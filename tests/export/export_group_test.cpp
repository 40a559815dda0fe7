// A group of the export against another program that changes the area
// between the group's selection and its marks.
#include <gtest/gtest.h>

#include <string>

#include "msgbase/msgapi.h"
#include "msgbase/session.h"
#include "qwk/due.h"
#include "qwk/export.h"
#include "qwk/export_group.h"
#include "qwk/reply_file.h"
#include "qwk/settle.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::InProcessRun;
using test::read_file;
using test::TempDir;

test::BuiltMessage local(const std::string& text, uint32_t umsgid) {
  test::BuiltMessage message = test::with_text(text, umsgid);
  message.attr = ATTR_LOCAL;
  return message;
}

// Message 1 is deleted by another program after the group selected it: it
// is no longer due, so its reply leaves the file again without an error and
// the scan goes on after it, the area keeping its mark; the next run sends
// the other two once.
TEST(ExportGroup, AMessageDeletedBeforeItsMarkIsPassedOverQuietly) {
  TempDir dir;
  const std::string base = (dir / "A").string();
  test::SquishBuilder before;
  before.message(local("one", 1)).message(local("two", 2)).message(local("three", 3));
  before.write(base);
  const AreaEntry entry{1, base, "REPLY"};
  ExportTally tally;
  {
    InProcessRun in_process(dir.path());
    ConsolePacer pacer(stderr);
    AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    ReplyFile reply;
    ASSERT_TRUE(reply.take(entry.packet_id, &test::session().files).ok());
    ASSERT_TRUE(settle(test::session(), reply).ok());
    reply.settled();
    ASSERT_TRUE(reply.prepare(entry.packet_id).ok());
    ConsoleTexts texts;
    ExportGroup group(texts, pacer, tally);
    const PieceAdded piece = group.add(entry, *area, reply, 1, 3);
    ASSERT_EQ(piece.outcome, Outcome::go_on);
    EXPECT_EQ(piece.next, 4u);
    EXPECT_EQ(tally.exported, 3);

    test::SquishBuilder after;
    after.free_frame(238 + 3).message(local("two", 2)).message(local("three", 3)).uid(4);
    after.write(base);

    ASSERT_TRUE(reply.begin_marking().ok());
    const GroupMarked marked = group.mark(entry, *area);
    ASSERT_EQ(marked.outcome, Outcome::go_on);
    ASSERT_TRUE(marked.again_from);  // the reply left the file again
    EXPECT_EQ(*marked.again_from, 2u);
    EXPECT_NE(marked.end, ScanEnd::stopped);
    EXPECT_EQ(marked.end, ScanEnd::left_behind);
    EXPECT_EQ(tally.exported, 0);
    EXPECT_EQ(tally.errors, 0);
    EXPECT_EQ(read_file(dir / "REPLY.MSG").size(), QWK_BLOCK_SIZE);
    std::FILE* printed = std::tmpfile();
    ASSERT_NE(printed, nullptr);
    texts.write(printed);
    EXPECT_EQ(test::read_stream(printed), "1    \b\b\b\b\b");
    std::fclose(printed);
  }

  {
    InProcessRun in_process(dir.path());
    EXPECT_EQ(run_export(test::session(), AreaList{entry}, stderr), 0);
  }
  const std::string err = read_file(dir / "stderr");
  EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
  const std::vector<std::string> replies = test::reply_messages(read_file(dir / "REPLY.MSG"));
  ASSERT_EQ(replies.size(), 2u) << err;
  EXPECT_NE(replies[0].find("two"), std::string::npos);
  EXPECT_NE(replies[1].find("three"), std::string::npos);
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  for (uint32_t n : {1u, 2u}) {
    MessageHeader header;
    ASSERT_TRUE(test::read_header(*area, n, &header));
    EXPECT_EQ(header.attr & EXPORTED, EXPORTED) << n;
  }
}

// The area lets go of its caches while its group waits for its marks, and
// another program deletes a message between the group's two replies: the
// numbers read again no longer open the messages they meant, and each reply
// marks its own message, found by its UMSGID, and no other.
TEST(ExportGroup, MarksFindTheirMessagesAfterTheAreaLetGoOfItsCachesAndAnotherProgramDeleted) {
  TempDir dir;
  const std::string base = (dir / "A").string();
  test::BuiltMessage sent = local("two", 2);
  sent.attr |= ATTR_SENT;
  test::SquishBuilder before;
  before.message(local("one", 1)).message(sent).message(local("three", 3));
  before.write(base);
  const AreaEntry entry{1, base, "REPLY"};
  ExportTally tally;
  InProcessRun in_process(dir.path());
  ConsolePacer pacer(stderr);
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  {
    ReplyFile reply;
    ASSERT_TRUE(reply.take(entry.packet_id, &test::session().files).ok());
    ASSERT_TRUE(settle(test::session(), reply).ok());
    reply.settled();
    ASSERT_TRUE(reply.prepare(entry.packet_id).ok());
    ConsoleTexts texts;
    ExportGroup group(texts, pacer, tally);
    ASSERT_EQ(group.add(entry, *area, reply, 1, 3).outcome, Outcome::go_on);
    ASSERT_EQ(tally.exported, 2);
    group.release_buffers(*area);

    test::SquishBuilder after;
    after.message(local("one", 1)).free_frame(238 + 3).message(local("three", 3)).uid(4);
    after.write(base);

    ASSERT_TRUE(reply.begin_marking().ok());
    const GroupMarked marked = group.mark(entry, *area);
    ASSERT_EQ(marked.outcome, Outcome::go_on);
    EXPECT_FALSE(marked.again_from);
    EXPECT_EQ(marked.end, ScanEnd::whole);
    EXPECT_EQ(tally.exported, 2);
    EXPECT_EQ(tally.errors, 0);
    const std::vector<std::string> replies = test::reply_messages(read_file(dir / "REPLY.MSG"));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_NE(replies[0].find("one"), std::string::npos);
    EXPECT_NE(replies[1].find("three"), std::string::npos);
  }
  area.reset();
  area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  ASSERT_EQ(area->message_count, 2u);
  for (uint32_t n : {1u, 2u}) {
    MessageHeader header;
    ASSERT_TRUE(test::read_header(*area, n, &header));
    EXPECT_EQ(header.attr & EXPORTED, EXPORTED) << n;
  }
}

}  // namespace
}  // namespace tobrane
