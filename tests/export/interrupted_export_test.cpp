// Interrupted exports. The built tobrane is killed (strace's fault injection)
// before each of its writes in turn, and in-process every write of an export
// is made the last one that reaches the disk, whole or torn; a second export
// then finishes the job. Afterwards the reply reads as whole messages, holds
// every exported message exactly once, and every message due is marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file/file.h"
#include "qwk/export.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/kill_at_call.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

constexpr uint32_t EXPORTED = ATTR_SENT | ATTR_SCANNED;

// Two areas of one packet; the second message of B is not ours to send.
const std::vector<AreaMessage> AREA_A = {
    {ATTR_LOCAL, "First\r"}, {ATTR_LOCAL, std::string(300, 'a') + "\r"}, {ATTR_LOCAL, "Third\r"}};
const std::vector<AreaMessage> AREA_B = {
    {ATTR_LOCAL, std::string(500, 'b') + "\r"}, {0, "Not from here\r"}, {ATTR_LOCAL | ATTR_PRIVATE, "Last\r"}};

class InterruptedExport : public ::testing::Test {
 protected:
  void SetUp() override {
    make_area(original_ / "A", AREA_A);
    make_area(original_ / "B", AREA_B);
    write_file(original_ / "Tobrane.Cfg", "1 A REPLY\n2 B REPLY\n");
    // Uninterrupted: the reply every interrupted one must end up as.
    TempDir dir;
    copy_original(dir);
    ASSERT_EQ(run_tobrane(dir.path(), {"OUT"}).exit_code, 0);
    for (const std::string& m : reply_messages(read_file(dir / "REPLY.MSG"))) {
      expected_.push_back(without_logical_number(m));
    }
    ASSERT_EQ(expected_.size(), 5u);
  }

  void copy_original(const TempDir& dir) const {
    for (const char* name : {"A.sqd", "A.sqi", "B.sqd", "B.sqi", "Tobrane.Cfg"}) {
      fs::copy_file(original_ / name, dir / name);
    }
  }

  // After the second run: the whole reply, once, and everything due marked.
  void expect_finished(const TempDir& dir) const {
    std::vector<std::string> got;
    for (const std::string& m : reply_messages(read_file(dir / "REPLY.MSG"))) got.push_back(without_logical_number(m));
    EXPECT_EQ(got, expected_);
    for (const auto& [name, messages] : {std::pair{"A", AREA_A}, std::pair{"B", AREA_B}}) {
      AreaPtr area = open_area(test::session(), (dir / name).string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
      ASSERT_TRUE(area);
      for (uint32_t n = 1; n <= messages.size(); ++n) {
        MessageHeader header;
        ASSERT_TRUE(read_header(*area, n, &header));
        const bool due = (messages[n - 1].attr & ATTR_LOCAL) != 0;
        EXPECT_EQ((header.attr & EXPORTED) == EXPORTED, due) << name << " message " << n;
      }
      EXPECT_EQ(get_high_water(*area), messages.size()) << name;
    }
  }

  TempDir original_;
  std::vector<std::string> expected_;
};

// Every system call that writes, killed at each of its calls in turn: the
// kill comes before the call, so each moment between two writes is hit.
TEST_F(InterruptedExport, KilledBeforeAnyWriteTheNextRunFinishesTheReply) {
  const KillLoop loop = kill_at_each_call(
      {"pwritev", "pwrite64", "write", "ftruncate"}, {"OUT"}, [&](const TempDir& dir) { copy_original(dir); },
      [&](const TempDir& dir) {
        const RunResult again = run_tobrane(dir.path(), {"OUT"});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        expect_finished(dir);
      });
  if (!loop.cannot_trace.empty()) GTEST_SKIP() << loop.cannot_trace;
  EXPECT_GE(loop.kills, 12) << "too few writes were interrupted to mean anything";
}

// The run is killed before any write, cut or sync; then a new local message
// is written in the area configured first, and OUT runs again. Whatever the
// first run left in flight is settled by identity: the reply holds every
// message once, the new one too, and every one is marked.
TEST_F(InterruptedExport, KilledAnywhereThenANewMessageInAnEarlierAreaEachMessageGoesOnce) {
  const std::vector<AreaMessage> added = {{ATTR_LOCAL, "Written after the kill\r"}};
  const auto sorted_reply = [](const TempDir& dir) {
    std::vector<std::string> got;
    for (const std::string& m : reply_messages(read_file(dir / "REPLY.MSG"))) got.push_back(without_logical_number(m));
    std::sort(got.begin(), got.end());
    return got;
  };
  std::vector<std::string> expected;
  {
    TempDir dir;
    copy_original(dir);
    ASSERT_EQ(run_tobrane(dir.path(), {"OUT"}).exit_code, 0);
    make_area(dir / "A", added);
    ASSERT_EQ(run_tobrane(dir.path(), {"OUT"}).exit_code, 0);
    expected = sorted_reply(dir);
    ASSERT_EQ(expected.size(), 6u);
  }
  const auto after_kill = [&](const TempDir& dir) {
    make_area(dir / "A", added);
    const RunResult again = run_tobrane(dir.path(), {"OUT"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(sorted_reply(dir), expected);
    for (const auto& [name, count] : {std::pair{"A", 4u}, std::pair{"B", 3u}}) {
      AreaPtr area = open_area(test::session(), (dir / name).string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
      ASSERT_TRUE(area);
      ASSERT_EQ(area->message_count, count);
      for (uint32_t m = 1; m <= count; ++m) {
        MessageHeader header;
        ASSERT_TRUE(read_header(*area, m, &header));
        if ((header.attr & ATTR_LOCAL) != 0) {
          EXPECT_EQ(header.attr & EXPORTED, EXPORTED) << name << " " << m;
        }
      }
    }
    EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
  };
  const KillLoop loop = kill_at_each_call({"pwritev", "pwrite64", "ftruncate", "fdatasync", "fsync", "unlink"},
                                          {"OUT"}, [&](const TempDir& dir) { copy_original(dir); }, after_kill);
  if (!loop.cannot_trace.empty()) GTEST_SKIP() << loop.cannot_trace;
  EXPECT_GE(loop.kills, 15) << "too few calls were interrupted to mean anything";
}

// Killed before each write, cut, sync or removal in turn (before the
// replies' sync and after it), then the folder copied as a restore from a
// backup or a move to another disk does it, every file a new inode; or the
// reply file copied aside and back in place. The copy is the journal's reply
// file by what it holds: the next OUT there doubles and loses no reply, and
// every message is marked once its reply is in the file.
TEST_F(InterruptedExport, AFolderCopiedAfterAKillIsStillTheJournalsAndNoReplyGoesTwice) {
  const auto after_kill = [&](const TempDir& dir) {
    TempDir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    const RunResult in_copy = run_tobrane(copy.path(), {"OUT"});
    EXPECT_EQ(in_copy.exit_code, 0) << in_copy.err;
    expect_finished(copy);
    EXPECT_FALSE(fs::exists(copy / "REPLY.MSG.journal"));

    if (fs::exists(dir / "REPLY.MSG")) {
      fs::copy_file(dir / "REPLY.MSG", dir / "aside");
      fs::remove(dir / "REPLY.MSG");
      fs::copy_file(dir / "aside", dir / "REPLY.MSG");
      fs::remove(dir / "aside");
    }
    const RunResult in_place = run_tobrane(dir.path(), {"OUT"});
    EXPECT_EQ(in_place.exit_code, 0) << in_place.err;
    expect_finished(dir);
  };
  const KillLoop loop = kill_at_each_call({"pwritev", "pwrite64", "ftruncate", "fdatasync", "fsync", "unlink"},
                                          {"OUT"}, [&](const TempDir& dir) { copy_original(dir); }, after_kill);
  if (!loop.cannot_trace.empty()) GTEST_SKIP() << loop.cannot_trace;
  EXPECT_GE(loop.kills, 15) << "too few calls were interrupted to mean anything";
}

// In-process, write n is the last to reach the disk (and with torn, reaches
// it only in part), as when the machine stops there.
TEST_F(InterruptedExport, AnyWriteMadeTheLastOneWholeOrTornTheNextRunFinishesTheReply) {
  for (const std::size_t torn : {std::size_t{0}, std::size_t{1}, std::size_t{200}}) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("write " + std::to_string(n) + " fails, " + std::to_string(torn) + " bytes of it written");
      TempDir dir;
      copy_original(dir);
      const AreaList areas = {AreaEntry{1, (dir / "A").string(), "REPLY"}, AreaEntry{2, (dir / "B").string(), "REPLY"}};
      uint64_t writes = 0;
      {
        InProcessRun in_process(dir.path());
        FaultInjector faults(FaultPlan{.fail_write = n, .fail_later_writes = true, .torn_bytes = torn});
        run_export(test::session(), areas, stderr);
        writes = faults.writes();
      }
      if (n > writes) break;
      int result = -1;
      {
        InProcessRun in_process(dir.path());
        result = run_export(test::session(), areas, stderr);
      }
      EXPECT_EQ(result, 0) << read_file(dir / "stderr");
      expect_finished(dir);
    }
  }
}

// A run stopped after its group's replies reached the file, before the
// journal said marking began; another program then marks the group's middle
// message sent. The next run takes that reply out of the tail (the reply
// behind it moves down), marks the others, and sends nothing twice.
TEST_F(InterruptedExport, AReplyWhoseMessageAnotherProgramMarkedMeanwhileIsTakenOut) {
  TempDir dir;
  copy_original(dir);
  const AreaList areas = {AreaEntry{1, (dir / "A").string(), "REPLY"}, AreaEntry{2, (dir / "B").string(), "REPLY"}};
  {
    InProcessRun in_process(dir.path());
    // Writes: the packet id block, the journal's group record, the group's
    // replies, then the marking record: it and all after it fail.
    FaultInjector faults(FaultPlan{.fail_write = 4, .fail_later_writes = true});
    EXPECT_EQ(run_export(test::session(), areas, stderr), 2);
  }
  ASSERT_EQ(reply_messages(read_file(dir / "REPLY.MSG")).size(), 3u);
  {
    AreaPtr area = open_area(test::session(), (dir / "A").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, 2);
    ASSERT_TRUE(message);
    ASSERT_EQ(mark_message(*message, ATTR_SENT, 0, 0), StatusCode::ok);
  }
  {
    InProcessRun in_process(dir.path());
    EXPECT_EQ(run_export(test::session(), areas, stderr), 0) << read_file(dir / "stderr");
  }
  std::vector<std::string> got;
  for (const std::string& m : reply_messages(read_file(dir / "REPLY.MSG"))) got.push_back(without_logical_number(m));
  std::vector<std::string> want = expected_;
  want.erase(want.begin() + 1);
  EXPECT_EQ(got, want);
  AreaPtr area = open_area(test::session(), (dir / "A").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  MessageHeader header;
  ASSERT_TRUE(read_header(*area, 2, &header));
  EXPECT_EQ(header.attr & EXPORTED, ATTR_SENT);
  for (uint32_t n : {1u, 3u}) {
    ASSERT_TRUE(read_header(*area, n, &header));
    EXPECT_EQ(header.attr & EXPORTED, EXPORTED) << n;
  }
  EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
}

// The same stop, then the user moves the reply file away (to send it, say)
// before the next OUT: the journal's replies are not there, so their
// messages, never marked, go into the new reply file, which is not grown to
// where the old group started.
TEST_F(InterruptedExport, AJournalWhoseReplyFileWasMovedAwayLeavesItsMessagesDue) {
  TempDir dir;
  copy_original(dir);
  const AreaList areas = {AreaEntry{1, (dir / "A").string(), "REPLY"}, AreaEntry{2, (dir / "B").string(), "REPLY"}};
  {
    InProcessRun in_process(dir.path());
    FaultInjector faults(FaultPlan{.fail_write = 4, .fail_later_writes = true});
    EXPECT_EQ(run_export(test::session(), areas, stderr), 2);
  }
  ASSERT_TRUE(fs::exists(dir / "REPLY.MSG.journal"));
  fs::rename(dir / "REPLY.MSG", dir / "sent.MSG");
  {
    InProcessRun in_process(dir.path());
    EXPECT_EQ(run_export(test::session(), areas, stderr), 0) << read_file(dir / "stderr");
  }
  expect_finished(dir);
  EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
}

// What is in flight is known by identity, from the journal, never from what
// a reply says: a reply file whose last message reads exactly like the first
// message due (another logical number aside) is no sign that it went out,
// and that message is written behind it.
TEST_F(InterruptedExport, AReplyThatOnlyLooksLikeADueMessageIsNoReasonToHoldItBack) {
  TempDir dir;
  copy_original(dir);
  const std::string packet_id_block = "REPLY" + std::string(123, ' ');
  std::string look_alike = expected_[0];
  look_alike[125] = 7;  // another run's logical number
  write_file(dir / "REPLY.MSG", packet_id_block + look_alike);
  ASSERT_EQ(run_tobrane(dir.path(), {"OUT"}).exit_code, 0);
  const std::vector<std::string> reply = reply_messages(read_file(dir / "REPLY.MSG"));
  ASSERT_EQ(reply.size(), 6u);
  EXPECT_EQ(reply[0], look_alike);
  EXPECT_EQ(without_logical_number(reply[1]), expected_[0]);
}

}  // namespace
}  // namespace tobrane::test
