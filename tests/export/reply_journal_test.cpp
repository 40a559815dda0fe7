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
  ReplyIdentity reply;
  reply.first_block.fill(static_cast<uint8_t>('A' + count));
  reply.before_base = 0x01020304u;
  reply.head = 0x11121314u + static_cast<uint32_t>(count);
  reply.stale = 0x21222324u;
  reply.stale_length = 128;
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
  EXPECT_EQ(got.whole, want.whole);
  EXPECT_EQ(got.reply.first_block, want.reply.first_block);
  EXPECT_EQ(got.reply.before_base, want.reply.before_base);
  EXPECT_EQ(got.reply.head, want.reply.head);
  EXPECT_EQ(got.reply.stale, want.reply.stale);
  EXPECT_EQ(got.reply.stale_length, want.reply.stale_length);
  ASSERT_EQ(got.entries.size(), want.entries.size());
  for (std::size_t i = 0; i < got.entries.size(); ++i) {
    EXPECT_EQ(got.entries[i].umsgid, want.entries[i].umsgid);
    EXPECT_EQ(got.entries[i].length, want.entries[i].length);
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
    ASSERT_TRUE(journal.begin_marking(2, 3).ok());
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
    want.whole = want.marking ? 2 : 0;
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
    for (uint32_t i = 0; i < 2; ++i) group.entries.push_back(JournalEntry{10 * area + i, 512, area});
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

// The marks recorded behind the marking and open records tell ours from
// another program's wherever their records are on the disk: behind a later
// open record (synced), and in the last open range when a mark record of it
// follows and the journal ends there. Where the last range's records may be
// lost (none follows its open record, or the tail is torn: a disk that
// dropped unsynced writes, with or without a restart), each of its entries
// counts as ours; entries beyond it were never marked by us.
TEST(ReplyJournal, MarksTellOursFromAnotherProgramsByWhatIsOnTheDisk) {
  TempDir dir;
  const std::string path = (dir / "R.MSG.journal").string();
  JournalTransaction group = group_of("a", 128, 1, 3);
  group.areas = {"a", "b"};
  for (uint32_t i = 0; i < 3; ++i) group.entries.push_back(JournalEntry{20 + i, 256, 1});
  std::string synced_b;  // up to B's open record, as a disk that lost the rest holds it
  {
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    ASSERT_TRUE(journal.write_group(group).ok());
    EXPECT_EQ(journal.area_end(0), 3u);
    EXPECT_EQ(journal.area_end(3), 6u);
    EXPECT_EQ(journal.area_end(6), 6u);
    ASSERT_TRUE(journal.begin_marking(6, journal.area_end(0)).ok());
    ASSERT_TRUE(journal.record_mark(0).ok());
    ASSERT_TRUE(journal.record_mark(2).ok());
    ASSERT_TRUE(journal.end_area_marks(3).ok());
    synced_b = read_file(path);
    ASSERT_TRUE(journal.record_mark(3).ok());
  }
  const std::string whole = read_file(path);
  const auto ours = [&](const std::string& bytes) {
    write_file(path, bytes);
    ReplyJournal journal;
    EXPECT_TRUE(journal.open(path, &test::env()).ok());
    JournalTransaction got;
    bool found = false;
    EXPECT_TRUE(journal.read(&got, &found).ok());
    EXPECT_TRUE(found);
    EXPECT_TRUE(got.marking);
    EXPECT_EQ(got.whole, 6u);
    std::vector<bool> result;
    for (uint32_t i = 0; i < 6; ++i) result.push_back(ReplyJournal::maybe_marked_by_us(got, i));
    return result;
  };
  EXPECT_EQ(ours(whole), (std::vector<bool>{true, false, true, true, false, false}));
  // B's mark record lost, torn, or followed by a page the disk lost.
  const std::vector<bool> b_unknown = {true, false, true, true, true, true};
  EXPECT_EQ(ours(synced_b), b_unknown);
  EXPECT_EQ(ours(whole.substr(0, whole.size() - 1)), b_unknown);
  EXPECT_EQ(ours(whole + std::string(100, '\0')), b_unknown);
  std::string zeroed = whole;
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(synced_b.size()), zeroed.end(), '\0');
  EXPECT_EQ(ours(zeroed), b_unknown);
}

// The forms no release wrote are not read: a group record of the first form
// ("TBJ1") or of the second ("TBJ2", known by a file id) is no group.
TEST(ReplyJournal, RecordsOfEarlierFormsAreNotRead) {
  TempDir dir;
  const std::string path = (dir / "R.MSG.journal").string();
  {
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    ASSERT_TRUE(journal.write_group(group_of("a", 128, 1, 2)).ok());
  }
  const std::string current = read_file(path);
  ASSERT_EQ(current.substr(0, 4), "TBJ3");
  for (const char* magic : {"TBJ1", "TBJ2"}) {
    std::string earlier = current;
    earlier.replace(0, 4, magic);
    const uint32_t crc = checksum(reinterpret_cast<const uint8_t*>(earlier.data()), earlier.size() - 4);
    for (int i = 0; i < 4; ++i) earlier[earlier.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
    write_file(path, earlier);
    ReplyJournal journal;
    ASSERT_TRUE(journal.open(path, &test::env()).ok());
    JournalTransaction got;
    bool found = true;
    ASSERT_TRUE(journal.read(&got, &found).ok());
    EXPECT_FALSE(found) << magic;
  }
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
