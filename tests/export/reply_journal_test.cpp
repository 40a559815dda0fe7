// The export's journal: what a run reads back from it, whole or cut by a kill
// at any byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qwk/reply_journal.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

JournalTransaction group_of(const std::string& path, uint64_t base, uint32_t first_umsgid, int count) {
  ReplyIdentity reply{FileId{0x0102030405060708u, 0x1112131415161718u}, {}};
  reply.first_block.fill(static_cast<uint8_t>('A' + count));
  JournalTransaction group;
  group.areas = {path};
  group.base = base;
  group.reply = reply;
  for (int i = 0; i < count; ++i) {
    group.entries.push_back(JournalEntry{first_umsgid + static_cast<uint32_t>(i), 256u * (i + 2), 0});
  }
  return group;
}

void expect_same(const JournalTransaction& got, const JournalTransaction& want) {
  EXPECT_EQ(got.areas, want.areas);
  EXPECT_EQ(got.base, want.base);
  EXPECT_EQ(got.marking, want.marking);
  ASSERT_EQ(got.reply.has_value(), want.reply.has_value());
  if (got.reply) {
    EXPECT_EQ(got.reply->file, want.reply->file);
    EXPECT_EQ(got.reply->first_block, want.reply->first_block);
  }
  ASSERT_EQ(got.entries.size(), want.entries.size());
  for (std::size_t i = 0; i < got.entries.size(); ++i) {
    EXPECT_EQ(got.entries[i].umsgid, want.entries[i].umsgid);
    EXPECT_EQ(got.entries[i].length, want.entries[i].length);
    EXPECT_EQ(got.entries[i].crc, want.entries[i].crc);
    EXPECT_EQ(got.areas.at(got.entries[i].area), want.areas.at(want.entries[i].area)) << "entry " << i;
  }
}

TEST(ReplyJournal, TheChecksumIsTheUsualCrc32) {
  const std::string check = "123456789";
  EXPECT_EQ(checksum(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
}

// A group record naming its first message, two records of more entries,
// its marking record, then a second group record (a settled group
// rewritten): the file cut at every byte reads as the last group record that
// is whole, with the entries of its whole records, and as nothing before the
// first one is.
TEST(ReplyJournal, CutAtAnyByteItReadsAsItsLastWholeRecord) {
  TempDir dir;
  const std::string path = (dir / "R.MSG.journal").string();
  JournalTransaction first = group_of("areas/one", 128, 7, 3);
  JournalTransaction second = group_of("areas/one", 128, 8, 1);
  std::vector<std::size_t> after;  // the first record, each record of more entries, the marking record
  {
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    JournalTransaction start = first;
    start.entries.resize(1);
    ASSERT_TRUE(journal.write_group(start).ok());
    after.push_back(read_file(path).size());
    for (std::size_t i = 1; i < first.entries.size(); ++i) {
      ASSERT_TRUE(journal.add_entries(&first.entries[i], 1).ok());
      after.push_back(read_file(path).size());
    }
    ASSERT_TRUE(journal.begin_marking().ok());
    after.push_back(read_file(path).size());
    ASSERT_TRUE(journal.write_group(second).ok());
  }
  const std::string whole = read_file(path);
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    write_file(path, whole.substr(0, cut));
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    JournalTransaction got;
    bool found = true;
    ASSERT_TRUE(journal.read(&got, &found).ok());
    if (cut < after[0]) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    if (cut == whole.size()) {
      expect_same(got, second);
      continue;
    }
    JournalTransaction want = first;
    want.entries.resize(std::min<std::size_t>(first.entries.size(), 1 + (cut >= after[1]) + (cut >= after[2])));
    want.marking = cut >= after[3];
    expect_same(got, want);
  }
}

// A transaction's group of three areas, as the export writes it (the first
// area's entries with the group record, each later area's behind a record
// naming it) and as settling writes one at once: cut at any byte, it reads
// as its whole records, each entry of its own area.
TEST(ReplyJournal, AGroupOfSeveralAreasReadsBackEachEntryInItsArea) {
  TempDir dir;
  const std::string path = (dir / "R.MSG.journal").string();
  JournalTransaction group = group_of("areas/one", 128, 1, 2);
  group.areas = {"areas/one", "areas/two", "areas/three"};
  for (uint32_t area : {1u, 2u}) {
    for (uint32_t i = 0; i < 2; ++i) group.entries.push_back(JournalEntry{10 * area + i, 512, 0, area});
  }
  std::vector<std::size_t> after;  // the group record, then each area's records
  {
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    JournalTransaction start = group;
    start.entries.resize(2);
    ASSERT_TRUE(journal.write_group(start).ok());
    after.push_back(read_file(path).size());
    for (uint32_t area : {1u, 2u}) {
      ASSERT_TRUE(journal.add_area(group.areas[area]).ok());
      after.push_back(read_file(path).size());
      ASSERT_TRUE(journal.add_entries(&group.entries[2 * area], 2).ok());
      after.push_back(read_file(path).size());
    }
  }
  const std::string whole = read_file(path);
  for (std::size_t cut = after[0]; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    write_file(path, whole.substr(0, cut));
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    JournalTransaction got;
    bool found = false;
    ASSERT_TRUE(journal.read(&got, &found).ok());
    ASSERT_TRUE(found);
    const std::size_t records = std::count_if(after.begin() + 1, after.end(), [&](std::size_t end) { return cut >= end; });
    JournalTransaction want = group;
    want.areas.resize(1 + (records + 1) / 2);
    want.entries.resize(2 + 2 * (records / 2));
    expect_same(got, want);
  }

  // Written at once, as settling does: the same group.
  {
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    ASSERT_TRUE(journal.clear().ok());
    ASSERT_TRUE(journal.write_group(group).ok());
  }
  EXPECT_EQ(read_file(path), whole);
}

// A record of more entries belongs to the group record it follows: behind
// another group's record it is not read as that group's.
TEST(ReplyJournal, MoreEntriesOfAnotherGroupAreNotTaken) {
  TempDir dir;
  const std::string path = (dir / "R.MSG.journal").string();
  const JournalTransaction one = group_of("a", 128, 1, 1);
  const JournalTransaction two = group_of("a", 128, 5, 1);
  std::string more;
  {
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    ASSERT_TRUE(journal.write_group(one).ok());
    const std::size_t start = read_file(path).size();
    const JournalEntry entry{2, 512, 0};
    ASSERT_TRUE(journal.add_entries(&entry, 1).ok());
    more = read_file(path).substr(start);
    ASSERT_TRUE(journal.clear().ok());
    ASSERT_TRUE(journal.write_group(two).ok());
  }
  write_file(path, read_file(path) + more);
  ReplyJournal journal;
  ASSERT_TRUE(journal.open(path, &test::env()).ok());
  JournalTransaction got;
  bool found = false;
  ASSERT_TRUE(journal.read(&got, &found).ok());
  ASSERT_TRUE(found);
  expect_same(got, two);
}

// The marks recorded behind the marking record: in this run of the system
// they are all there, so a message without one was not marked by us.
TEST(ReplyJournal, MarksAreRecordedAndTellOursFromAnotherProgramsInThisSystemRun) {
  TempDir dir;
  const std::string path = (dir / "R.MSG.journal").string();
  ReplyJournal journal;
  ASSERT_TRUE(journal.open(path, &test::env()).ok());
  ASSERT_TRUE(journal.write_group(group_of("a", 128, 1, 3)).ok());
  ASSERT_TRUE(journal.begin_marking().ok());
  ASSERT_TRUE(journal.record_mark(0).ok());
  ASSERT_TRUE(journal.record_mark(2).ok());
  JournalTransaction got;
  bool found = false;
  ASSERT_TRUE(journal.read(&got, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_TRUE(got.marking);
  EXPECT_EQ(got.marks, (std::vector<uint32_t>{0, 2}));
  ASSERT_TRUE(got.marking_run.has_value());
  if (system_run_stamp() == 0) GTEST_SKIP() << "this system does not tell its runs apart";
  EXPECT_TRUE(ReplyJournal::maybe_marked_by_us(got, 0));
  EXPECT_FALSE(ReplyJournal::maybe_marked_by_us(got, 1));
  EXPECT_TRUE(ReplyJournal::maybe_marked_by_us(got, 2));
  // Recorded in another run of the system, the marks may be lost: every one counts as ours.
  got.marking_run = *got.marking_run + 1000;
  EXPECT_TRUE(ReplyJournal::maybe_marked_by_us(got, 1));
}

// A journal left by a run that did not yet name its reply file (records of
// the first form) is still read, as naming none.
TEST(ReplyJournal, ARecordOfTheFirstFormReadsWithoutAReplyFile) {
  TempDir dir;
  const std::string path = (dir / "R.MSG.journal").string();
  JournalTransaction old = group_of("areas/old", 640, 3, 2);
  old.reply.reset();
  for (std::size_t i = 0; i < old.entries.size(); ++i) old.entries[i].crc = 0xC0FFEE00u + static_cast<uint32_t>(i);
  ReplyJournal journal;
  ASSERT_TRUE(journal.open(path, &test::env()).ok());
  ASSERT_TRUE(journal.write_group(old).ok());
  ASSERT_EQ(read_file(path).substr(0, 4), "TBJ1");
  JournalTransaction got;
  bool found = false;
  ASSERT_TRUE(journal.read(&got, &found).ok());
  ASSERT_TRUE(found);
  expect_same(got, old);
}

TEST(ReplyJournal, AChangedByteMakesARecordTornAndClearingLeavesNothing) {
  TempDir dir;
  const std::string path = (dir / "R.MSG.journal").string();
  {
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    ASSERT_TRUE(journal.write_group(group_of("a", 128, 1, 2)).ok());
  }
  const std::string whole = read_file(path);
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string changed = whole;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    write_file(path, changed);
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    JournalTransaction got;
    bool found = true;
    ASSERT_TRUE(journal.read(&got, &found).ok());
    EXPECT_FALSE(found) << "byte " << at;
    ASSERT_TRUE(journal.clear().ok());
    EXPECT_EQ(read_file(path), "");
    journal.close_and_remove();
    EXPECT_FALSE(test::fs::exists(path));
  }
}

}  // namespace
}  // namespace tobrane
