// The export's record of the replies in flight: the group of messages whose
// replies are being added to the reply file and marked sent, kept in a small
// file beside the reply (`<reply>.journal`) from before the replies are
// written until their marks are stored.
//
// It names messages by identity (area path and UMSGID), never by what they
// say: the reply file's tail from `base` on holds their replies back to back,
// in order, each known by its length. The replies are synced before the
// marking record is written, so a reply is whole when that record is there
// and the file reaches its end; before it, the group's replies are taken
// out again, their messages never marked. A kill can cut the journal
// at any byte: every record ends in a CRC-32 of itself (zlib's), and a torn
// record counts as not written. Records are only appended, the last whole
// group record is the current one, and clearing cuts the file to nothing
// (synced):
//
//   group   "TBJ3", body length (4), body, CRC-32 of all before it (4)
//           body: base (8), the reply file's identity (144), path length
//                 (2), path, count (4), count x { UMSGID (4), reply length (4) }
//           identity: the file's first block (128, its packet id block), and
//                 CRC-32s (4 each) of the block before base, of the first
//                 reply's header block (the group's bytes at base), and of
//                 the bytes that lay at base when the record was written
//                 (settling moves replies down over older ones), with their
//                 count (4; 0 when the file ended at base)
//   more    "TBJE", count (4), count x { UMSGID (4), reply length (4) },
//           CRC-32 of all before it and the group record's CRC (4): more
//           entries of the current group, whose replies follow those before
//   area    "TBJA", path length (2), path, CRC-32 of all before it and the
//           group record's CRC (4): the entries behind it are of that area
//           (a group holds the replies of every area of a run that go into
//           its reply file, each area's back to back)
//   marking "TBJB", whole (4), open end (4), CRC-32 of all before it and the
//           group record's CRC (4); synced: the replies of the first `whole`
//           entries are on the disk (the others never reached the file), so
//           are the records before it, and the marks of entries below `open
//           end` may begin
//   open    "TBJO", from (4), to (4), CRC (4, as above); synced: every mark
//           record before it is on the disk, and only the marks of entries
//           in [from, to) may follow it (an export writes one after each
//           area's marks, before that area is synced, opening the next
//           area's entries; settling one before and one after its marks)
//   mark    "TBJK", entry index (4), CRC (4, as above): written before that
//           entry's message is marked, not synced
//   taken   "TBJT", whole (4), CRC (4, as above); synced: the replies of
//           the entries from `whole` on are about to leave the file again
//           (their marks were not made), and count as never written
//
// The file is known by what it holds, never by where it lives: a copy of it
// (a restore, another mount, a stick whose numbers change) is still the
// group's file, and a file of other replies put in its place is not.
//
// Settling decides from the disk alone, whatever of the unsynced writes
// reached it: a message marked is ours when a mark record names its entry,
// and, for the entries of the last marking or open record, also when no
// mark record follows that record or the journal does not end cleanly
// behind its last whole record (its unsynced tail lost or torn: the marks
// may be there without their records). So a kill exactly between an open record and the
// first mark record behind it, followed by another program marking one of
// those entries' messages, leaves that reply in the file: the message goes
// out twice, never lost. What no journal without a sync per mark can tell
// is a kill from a disk that kept the first of an area's mark records, to a
// record's end and with nothing behind, lost the rest, and kept a later
// mark of that area: that mark counts as another program's. (A file system
// writes an area's changed headers back on its own only some seconds after
// the marks, longer than an area's marking takes; until that area's open
// record behind its marks is synced, it is never synced by us.)
//
// All numbers little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file/file.h"

namespace tobrane {

// The CRC-32 of the journal's records and of the blocks they name (zlib's:
// the common one).
uint32_t checksum(const uint8_t* data, std::size_t size);

struct JournalEntry {
  uint32_t umsgid = 0;
  uint32_t length = 0;  // of the reply: header block and body blocks
  uint32_t area = 0;    // its area, an index into the group's areas
};

constexpr std::size_t REPLY_FIRST_BLOCK = 128;

// What tells the reply file the group went into from any file put in its
// place, by what the file holds: its first block (the packet id block),
// the block before the group's replies, and the first of them.
struct ReplyIdentity {
  std::array<uint8_t, REPLY_FIRST_BLOCK> first_block{};
  uint32_t before_base = 0;   // CRC-32 of the block before base
  uint32_t head = 0;          // CRC-32 of the first reply's header block
  uint32_t stale = 0;         // CRC-32 of the stale_length bytes at base when the record was written
  uint32_t stale_length = 0;  // 0: the file ended at base
};

struct JournalTransaction {
  // The areas of the entries, the group record's first; each area's entries
  // follow those of the one before.
  std::vector<std::string> areas;
  uint64_t base = 0;  // where the first reply starts in the reply file
  std::vector<JournalEntry> entries;
  ReplyIdentity reply;
  // What settling reads behind the group record: whether the marking record
  // follows it and how many entries' replies it says are on the disk; the
  // entries whose mark records follow; the range of the last marking or
  // open record, whether a mark record of that range follows it, and
  // whether the journal ends at its last whole record.
  bool marking = false;
  uint32_t whole = 0;
  std::vector<uint32_t> marks;
  uint32_t open_from = 0;
  uint32_t open_to = 0;
  bool open_marked = false;
  bool ends_clean = true;
};

class ReplyJournal {
 public:
  static std::string name_for(const std::string& reply_name) { return reply_name + ".journal"; }

  // Opens (or makes) the journal; never through a symbolic link.
  Status open(const std::string& path, FileEnv* env);
  bool is_open() const { return file_.is_open(); }
  const std::string& path() const { return path_; }

  // The current group: *found false when there is none (the journal is
  // clear, or its only record is torn or of a form this program does not
  // write).
  Status read(JournalTransaction* group, bool* found);

  // Starts a group, on a clear journal or behind the current record; with
  // sync, on the disk when this returns. A group record behind one whose
  // replies and marks are on the disk needs no sync: until it is there, the
  // earlier record keeps the file's tail out.
  Status write_group(const JournalTransaction& group, bool sync = true);
  // More entries of the current group, whose replies follow; not synced
  // (begin_marking's sync makes them reach the disk).
  Status add_entries(const JournalEntry* entries, std::size_t count);
  // The entries added from now on are of the area at path; not synced.
  Status add_area(const std::string& path);
  bool is_clear() const { return end_ == 0 && tail_clean_; }
  uint64_t size() const { return end_; }
  // Where the entries of the area that holds entry from end (from itself
  // when no area starts there).
  uint32_t area_end(uint32_t from) const;
  // The replies of the first whole entries reached the disk: the marks of
  // entries below open_to may begin. On the disk when this returns.
  Status begin_marking(uint32_t whole, uint32_t open_to);
  // The marks recorded so far reach the disk, and from now on only entries
  // in [from, to) are marked. On the disk when this returns.
  Status open_marks(uint32_t from, uint32_t to);
  // An area's marks are made, its entries ending at end: its mark records
  // reach the disk before its marks do, and the next area's marks may begin.
  Status end_area_marks(uint32_t end) { return open_marks(end, area_end(end)); }
  // The replies of the entries from whole on are about to leave the file
  // again: they count as never written. On the disk when this returns.
  Status take_back(uint32_t whole);
  // Entry index's message is about to be marked. Not synced.
  Status record_mark(uint32_t index);
  // Whether the entry's message, when marked, may have been marked by us.
  static bool maybe_marked_by_us(const JournalTransaction& group, uint32_t index);
  // Nothing in flight any more; on the disk when this returns.
  Status clear();

  // Closes the file and removes it, when it is clear; true when it was (or
  // was not open).
  bool close_and_remove();

 private:
  Status append(const std::vector<uint8_t>& record, bool sync);
  void note_areas(const JournalTransaction& group);

  File file_;
  std::string path_;
  uint64_t end_ = 0;         // the end of the last whole record
  uint32_t group_crc_ = 0;   // the CRC that ends the current group record
  bool tail_clean_ = false;  // the file ends at end_
  // The current group's entries so far, and where each area's begin.
  uint32_t entry_count_ = 0;
  std::vector<uint32_t> area_starts_;
};

}  // namespace tobrane
