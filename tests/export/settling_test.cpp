// What a killed export leaves is settled by the next `tobrane OUT` whatever
// the user did in between: the reply file moved away or replaced, the packet
// id changed in Tobrane.Cfg, or a new file's first block lost. The first run
// is stopped in-process at a chosen write (every write from there on fails,
// as when the process dies); the built program then settles.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/file.h"
#include "qwk/export.h"
#include "qwk/reply_journal.h"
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

// The bytes and four more, chosen so that the CRC-32 of the whole is crc: the
// CRC is affine in those four bytes, so each of their 32 bits' effect is
// found and the system solved.
std::string with_checksum(const std::string& bytes, uint32_t crc) {
  std::string out = bytes + std::string(4, '\0');
  const auto crc_of = [&out] { return checksum(reinterpret_cast<const uint8_t*>(out.data()), out.size()); };
  const uint32_t zero = crc_of();
  // rows[i]: the change of the CRC that bit i of the four bytes makes, and
  // which bits of the four bytes make up that row (after elimination).
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    out[bytes.size() + bit / 8] = static_cast<char>(1u << (bit % 8));
    rows.emplace_back(crc_of() ^ zero, uint32_t{1} << bit);
    out[bytes.size() + bit / 8] = '\0';
  }
  const uint32_t want = crc ^ zero;
  uint32_t chosen = 0;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const uint32_t mask = uint32_t{1} << bit;
    std::size_t pivot = bit;
    while (pivot < rows.size() && (rows[pivot].first & mask) == 0) ++pivot;
    if (pivot == rows.size()) continue;
    std::swap(rows[bit], rows[pivot]);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r != bit && (rows[r].first & mask) != 0) {
        rows[r].first ^= rows[bit].first;
        rows[r].second ^= rows[bit].second;
      }
    }
  }
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if ((want >> bit & 1) != 0) chosen ^= rows[bit].second;
  }
  for (int i = 0; i < 4; ++i) out[bytes.size() + static_cast<std::size_t>(i)] = static_cast<char>(chosen >> (8 * i));
  EXPECT_EQ(crc_of(), crc);
  return out;
}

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

// Killed while marking a transaction that began behind an earlier run's
// replies; then a file that looks like the journal's in all but one part is
// put in its place, with a foreign reply behind: it is left byte for byte
// (the replies went with the file moved away, so their messages are marked).
// Each part that the journal knows the file by is one case.
TEST_F(Settling, AFileLikeTheJournalsButForOnePartIsLeftByteForByte) {
  const std::vector<AreaMessage> later = {{ATTR_LOCAL, "Fourth\r"}, {ATTR_LOCAL, "Fifth\r"}};
  ASSERT_EQ(run_tobrane(dir, {"OUT"}).exit_code, 0);
  make_area(dir / "A", later);
  const uint64_t base = fs::file_size(dir / "REPLY.MSG");
  const TempDir saved;
  for (const char* name : {"A.sqd", "A.sqi", "REPLY.MSG", "Tobrane.Cfg"}) fs::copy_file(dir / name, saved / name);
  // Stopped at the first write after the first mark of the new messages.
  const AreaList areas = {AreaEntry{1, (dir / "A").string(), "REPLY"}};
  std::string killed;
  for (uint64_t n = 1; n < 20 && killed.empty(); ++n) {
    for (const char* name : {"A.sqd", "A.sqi", "REPLY.MSG"}) {
      fs::copy_file(saved / name, dir / name, fs::copy_options::overwrite_existing);
    }
    fs::remove(dir / "REPLY.MSG.journal");
    {
      InProcessRun in_process(dir);
      FaultInjector faults(FaultPlan{.fail_write = n, .fail_later_writes = true});
      run_export(test::session(), areas, stderr);
    }
    const std::vector<bool> now = marked();
    if (fs::exists(dir / "REPLY.MSG.journal") && now.size() == 5 && now[3] && !now[4]) {
      killed = read_file(dir / "REPLY.MSG");
    }
  }
  ASSERT_GT(killed.size(), base) << "no stop while marking";
  const std::string journal = read_file(dir / "REPLY.MSG.journal");
  const std::string killed_sqd = read_file(dir / "A.sqd");
  const std::string killed_sqi = read_file(dir / "A.sqi");
  const std::string foreign = another_reply_file().substr(128, 256);
  const std::size_t before = static_cast<std::size_t>(base) - 128;
  struct LookAlike {
    const char* part;
    std::function<std::string()> make;
  };
  const std::vector<LookAlike> looks = {
      {"its first block",
       [&] {
         std::string other = killed + foreign;
         other[0] = 'O';
         return other;
       }},
      {"the block before the transaction",
       [&] {
         std::string other = killed + foreign;
         other[before + 127] = 'x';
         return other;
       }},
      // Shorter than where the transaction began, its last bytes made to
      // give the checksum of the block that lay before it.
      {"its length", [&] {
         const uint32_t crc = checksum(reinterpret_cast<const uint8_t*>(killed.data()) + before, 128);
         return killed.substr(0, before) + with_checksum(std::string(60, 'z'), crc);
       }},
  };
  for (const LookAlike& look : looks) {
    SCOPED_TRACE(std::string("another ") + look.part);
    const std::string other = look.make();
    write_file(dir / "A.sqd", killed_sqd);
    write_file(dir / "A.sqi", killed_sqi);
    write_file(dir / "REPLY.MSG.journal", journal);
    write_file(dir / "REPLY.MSG", other);

    const RunResult result = run_tobrane(dir, {"OUT"});

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(dir / "REPLY.MSG"), other);
    EXPECT_EQ(marked(), std::vector<bool>(5, true));
    EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
  }
}

}  // namespace
}  // namespace tobrane::test
