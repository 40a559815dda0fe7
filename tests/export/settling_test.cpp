// What a killed export leaves is settled by the next `tobrane OUT` whatever
// the user did in between: the reply file moved away or replaced, the packet
// id changed in Tobrane.Cfg, or a new file's first block lost. The first run
// is stopped in-process at a chosen write (every write from there on fails,
// as when the process dies); the built program then settles.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file/file.h"
#include "qwk/export.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

constexpr uint32_t EXPORTED = ATTR_SENT | ATTR_SCANNED;

// Writes of the first run: the packet id block, the journal's group record,
// the replies, the journal's marking record, then per message its mark
// record and its mark.
constexpr uint64_t BEFORE_MARKING_RECORD = 4;
constexpr uint64_t AFTER_FIRST_MARK = 7;

const std::vector<AreaMessage> AREA = {
    {ATTR_LOCAL, "First\r"}, {ATTR_LOCAL, std::string(300, 'a') + "\r"}, {ATTR_LOCAL, "Third\r"}};

class Settling : public ::testing::Test {
 protected:
  void SetUp() override {
    TempDir whole;
    make_area(whole / "A", AREA);
    write_file(whole / "Tobrane.Cfg", "1 A REPLY\n");
    ASSERT_EQ(run_tobrane(whole.path(), {"OUT"}).exit_code, 0);
    expected_ = read_file(whole / "REPLY.MSG");
    ASSERT_EQ(reply_messages(expected_).size(), AREA.size());
    fresh();
  }

  // A new folder with the area, every message due, and its configuration.
  void fresh() {
    scratch_ = std::make_unique<TempDir>();
    dir = scratch_->path();
    make_area(dir / "A", AREA);
    write_file(dir / "Tobrane.Cfg", "1 A REPLY\n");
  }

  // The first run, stopped at write n.
  void stop_at_write(uint64_t n) {
    const AreaList areas = {AreaEntry{1, (dir / "A").string(), "REPLY"}};
    {
      InProcessRun in_process(dir);
      FaultInjector faults(FaultPlan{.fail_write = n, .fail_later_writes = true});
      EXPECT_EQ(run_export(test::session(), areas, stderr), 2);
    }
    ASSERT_TRUE(fs::exists(dir / "REPLY.MSG.journal"));
  }

  std::vector<bool> marked(const char* name = "A") {
    std::vector<bool> result;
    AreaPtr area = open_area(test::session(), (dir / name).string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    EXPECT_TRUE(area);
    for (uint32_t n = 1; area && n <= area->message_count; ++n) {
      MessageHeader header;
      EXPECT_TRUE(read_header(*area, n, &header));
      result.push_back((header.attr & EXPORTED) == EXPORTED);
    }
    return result;
  }

  // A reply file of the same packet id that is not the one the journal names.
  static std::string another_reply_file() {
    std::string file = "REPLY" + std::string(123, ' ');
    for (int i = 0; i < 4; ++i) file += std::string(116, 'o') + "2     " + std::string(6, ' ') + std::string(128, 'x');
    return file;
  }

  std::unique_ptr<TempDir> scratch_;
  fs::path dir;
  std::string expected_;
  const std::vector<bool> all_marked_ = std::vector<bool>(AREA.size(), true);
};

// Stopped while marking, the reply file then moved away to be sent: its
// replies went with it, so their messages are marked and none goes out again.
TEST_F(Settling, RepliesOnTheDiskWhoseFileWasMovedAwayAreMarkedNotSentAgain) {
  stop_at_write(AFTER_FIRST_MARK);
  const std::string sent = read_file(dir / "REPLY.MSG");
  ASSERT_EQ(sent, expected_);
  fs::rename(dir / "REPLY.MSG", dir / "sent.MSG");

  const RunResult result = run_tobrane(dir, {"OUT"});

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(marked(), all_marked_);
  EXPECT_FALSE(fs::exists(dir / "REPLY.MSG"));
  EXPECT_EQ(read_file(dir / "sent.MSG"), sent);
  EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
}

// The packet id changed before the next run: the old journal is settled all
// the same, and its replies are neither lost nor sent in the new file too.
TEST_F(Settling, AJournalOfAPacketIdNoLongerConfiguredIsSettledFirst) {
  stop_at_write(AFTER_FIRST_MARK);
  write_file(dir / "Tobrane.Cfg", "1 A NEW\n");

  const RunResult result = run_tobrane(dir, {"OUT"});

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(marked(), all_marked_);
  EXPECT_EQ(read_file(dir / "REPLY.MSG"), expected_);
  EXPECT_FALSE(fs::exists(dir / "NEW.MSG"));
  EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
  EXPECT_FALSE(fs::exists(dir / "NEW.MSG.journal"));
}

// Another reply file put in the place of the journal's: it is never cut or
// rewritten. After the marking record the journal's replies went with their
// file; before it, their messages go out behind what the new file holds.
TEST_F(Settling, AReplyFilePutInPlaceIsLeftByteForByte) {
  for (const uint64_t stop : {AFTER_FIRST_MARK, BEFORE_MARKING_RECORD}) {
    SCOPED_TRACE("stopped at write " + std::to_string(stop));
    fresh();
    stop_at_write(stop);
    fs::rename(dir / "REPLY.MSG", dir / "sent.MSG");
    const std::string other = another_reply_file();
    write_file(dir / "REPLY.MSG", other);

    const RunResult result = run_tobrane(dir, {"OUT"});

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(marked(), all_marked_);
    const std::string after = read_file(dir / "REPLY.MSG");
    ASSERT_GE(after.size(), other.size());
    EXPECT_EQ(after.substr(0, other.size()), other);
    if (stop == AFTER_FIRST_MARK) {
      EXPECT_EQ(after.size(), other.size());
    } else {
      std::vector<std::string> added = reply_messages(after);
      added.erase(added.begin(), added.begin() + 4);
      std::vector<std::string> want = reply_messages(expected_);
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(without_logical_number(added.at(i)), without_logical_number(want[i])) << i;
      }
    }
    EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
  }
}

// Stopped before the replies' sync or while marking, then the reply file
// copied aside and back in place (as a restore, or a stick remounted with
// new numbers, gives it another inode): it is still the journal's file by
// what it holds, so its replies are neither left behind the journal's back
// nor exported a second time.
TEST_F(Settling, AReplyFileCopiedAsideAndBackIsStillTheJournals) {
  for (const uint64_t stop : {BEFORE_MARKING_RECORD, AFTER_FIRST_MARK}) {
    SCOPED_TRACE("stopped at write " + std::to_string(stop));
    fresh();
    stop_at_write(stop);
    fs::copy_file(dir / "REPLY.MSG", dir / "aside");
    fs::remove(dir / "REPLY.MSG");
    fs::copy_file(dir / "aside", dir / "REPLY.MSG");
    fs::remove(dir / "aside");

    const RunResult result = run_tobrane(dir, {"OUT"});

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(marked(), all_marked_);
    EXPECT_EQ(read_file(dir / "REPLY.MSG"), expected_);
    EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
  }
}

// Killed while marking; before the next run another program (another OUT,
// a tosser) marks a message whose mark the killed run had not yet recorded.
// That mark is not taken as ours: the message's reply leaves the file, and
// only the killed run's own mark and the still due message keep theirs.
// Either the last reply leaves, or the middle one and the one behind it moves
// down.
TEST_F(Settling, AMessageAnotherProgramMarkedAfterAKillIsNotTakenAsOurs) {
  for (const uint32_t other : {3u, 2u}) {
    SCOPED_TRACE("the other program marks message " + std::to_string(other));
    fresh();
    stop_at_write(AFTER_FIRST_MARK);
    {
      AreaPtr area = open_area(test::session(), (dir / "A").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
      ASSERT_TRUE(area);
      MessagePtr message = open_message(*area, OPEN_READ_WRITE, other);
      ASSERT_TRUE(message);
      ASSERT_EQ(mark_message(*message, ATTR_SENT, 0, 0), StatusCode::ok);
    }

    const RunResult result = run_tobrane(dir, {"OUT"});

    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<bool> want_marked = all_marked_;
    want_marked[other - 1] = false;
    EXPECT_EQ(marked(), want_marked);
    std::vector<std::string> want = reply_messages(expected_);
    want.erase(want.begin() + (other - 1));
    std::vector<std::string> got = reply_messages(read_file(dir / "REPLY.MSG"));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(without_logical_number(got[i]), without_logical_number(want[i]));
    EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
  }
}

// Two areas of one packet id make one transaction in one journal. Killed
// during the second area's marks (the first's all made), and another program
// then marks a message of the second that the run had not marked yet: the
// first area's replies and the second's own mark stay, that message's reply
// leaves and the one behind it moves down.
TEST_F(Settling, AKillBetweenTwoAreasMarksKeepsTheFirstAreasAndTellsAnotherProgramsMark) {
  const auto two_areas = [](const fs::path& at) {
    make_area(at / "A", AREA);
    make_area(at / "B", AREA);
    write_file(at / "Tobrane.Cfg", "1 A REPLY\n2 B REPLY\n");
  };
  TempDir whole;
  two_areas(whole.path());
  ASSERT_EQ(run_tobrane(whole.path(), {"OUT"}).exit_code, 0);
  std::vector<std::string> want = reply_messages(read_file(whole / "REPLY.MSG"));
  ASSERT_EQ(want.size(), 2 * AREA.size());
  // The write after B's first mark: found by the marks it leaves.
  const std::vector<bool> b_first_only = {true, false, false};
  bool found = false;
  for (uint64_t stop = 1; stop < 64 && !found; ++stop) {
    scratch_ = std::make_unique<TempDir>();
    dir = scratch_->path();
    two_areas(dir);
    const AreaList areas = {AreaEntry{1, (dir / "A").string(), "REPLY"}, AreaEntry{2, (dir / "B").string(), "REPLY"}};
    InProcessRun in_process(dir);
    FaultInjector faults(FaultPlan{.fail_write = stop, .fail_later_writes = true});
    run_export(test::session(), areas, stderr);
    found = marked("A") == all_marked_ && marked("B") == b_first_only;
  }
  ASSERT_TRUE(found);
  {
    AreaPtr area = open_area(test::session(), (dir / "B").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, 2);
    ASSERT_TRUE(message);
    ASSERT_EQ(mark_message(*message, ATTR_SENT, 0, 0), StatusCode::ok);
  }

  const RunResult result = run_tobrane(dir, {"OUT"});

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(marked("A"), all_marked_);
  EXPECT_EQ(marked("B"), (std::vector<bool>{true, false, true}));
  want.erase(want.begin() + AREA.size() + 1);
  const std::vector<std::string> got = reply_messages(read_file(dir / "REPLY.MSG"));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(without_logical_number(got[i]), without_logical_number(want[i])) << i;
  EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
}

// A new reply file whose first block a power cut left as zeros, with a
// journal that names it: the block is mended and the reply finished, rather
// than every later run refusing the file.
TEST_F(Settling, ANewFilesFirstBlockLostIsMended) {
  for (const uint64_t stop : {BEFORE_MARKING_RECORD, AFTER_FIRST_MARK}) {
    SCOPED_TRACE("stopped at write " + std::to_string(stop));
    fresh();
    stop_at_write(stop);
    std::string torn = read_file(dir / "REPLY.MSG");
    ASSERT_GE(torn.size(), 128u);
    torn.replace(0, 128, std::string(128, '\0'));
    write_file(dir / "REPLY.MSG", torn);

    const RunResult result = run_tobrane(dir, {"OUT"});

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(marked(), all_marked_);
    EXPECT_EQ(read_file(dir / "REPLY.MSG"), expected_);
    EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
  }
}

// A new reply file that a power cut left as its size only, a block of zeros,
// before any journal named it: it is made anew, not refused by every run.
TEST_F(Settling, ANewFileLeftAsZerosBeforeAnyJournalIsMadeAnew) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{128}}) {
    SCOPED_TRACE(std::to_string(size) + " zero bytes");
    fresh();
    write_file(dir / "REPLY.MSG", std::string(size, '\0'));

    const RunResult result = run_tobrane(dir, {"OUT"});

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(marked(), all_marked_);
    EXPECT_EQ(read_file(dir / "REPLY.MSG"), expected_);
  }
}

}  // namespace
}  // namespace tobrane::test
