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
// group record is the current one, and clearing cuts the file to nothing:
//
//   group   "TBJ2", body length (4), body, CRC-32 of all before it (4)
//           body: base (8), the reply file's device (8) and number (8),
//                 its first block (128), path length (2), path, count (4),
//                 count x { UMSGID (4), reply length (4) }
//           ("TBJ1", written by earlier versions, has no device, number and
//           first block, and a CRC-32 of each reply behind its length, by
//           which its replies are known whole; it is still read)
//   more    "TBJE", count (4), count x { UMSGID (4), reply length (4) },
//           CRC-32 of all before it and the group record's CRC (4): more
//           entries of the current group, whose replies follow those before
//   area    "TBJA", path length (2), path, CRC-32 of all before it and the
//           group record's CRC (4): the entries behind it are of that area
//           (a group holds the replies of every area of a run that go into
//           its reply file, each area's back to back)
//   marking "TBJN", the system run's stamp (8), CRC-32 of "TBJN", the
//           stamp and the group record's CRC (4): the replies are on the
//           disk, so are the records before it, and marks may have begun
//           ("TBJM" and its CRC, of the first form, has no stamp and is
//           still read)
//   mark    "TBJK", entry index (4), CRC-32 of "TBJK", the index and the
//           group record's CRC (4): written before that entry's message is
//           marked, not synced
//
// A killed run's writes all reach the file, so when the system has not
// stopped since the marking record (the stamp is this run's), the mark
// records are all there: a message marked without one was marked by another
// program. After a stop they may be lost, and every mark after the marking
// record is taken as ours.
//
// All numbers little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/file.h"

namespace tobrane {

// The CRC-32 of the journal's records and of the replies of its first form
// (zlib's: the common one, as earlier versions wrote it).
uint32_t checksum(const uint8_t* data, std::size_t size);

struct JournalEntry {
  uint32_t umsgid = 0;
  uint32_t length = 0;  // of the reply: header block and body blocks
  uint32_t crc = 0;     // of the reply, in a record of the first form only
  uint32_t area = 0;    // its area, an index into the group's areas
};

constexpr std::size_t REPLY_FIRST_BLOCK = 128;

// What tells the reply file the group went into from any file put in its
// place: its file id and its first block (the packet id block).
struct ReplyIdentity {
  FileId file;
  std::array<uint8_t, REPLY_FIRST_BLOCK> first_block{};
};

struct JournalTransaction {
  // The areas of the entries, the group record's first; each area's entries
  // follow those of the one before.
  std::vector<std::string> areas;
  uint64_t base = 0;  // where the first reply starts in the reply file
  std::vector<JournalEntry> entries;
  bool marking = false;  // a marking record follows the group record
  std::optional<ReplyIdentity> reply;  // none in a record of the first form
  // With a marking record of the second form: the stamp of the system run
  // that wrote it, and the entries whose mark records follow it.
  std::optional<uint64_t> marking_run;
  std::vector<uint32_t> marks;
};

class ReplyJournal {
 public:
  static std::string name_for(const std::string& reply_name) { return reply_name + ".journal"; }

  // Opens (or makes) the journal; never through a symbolic link.
  Status open(const std::string& path, FileEnv* env);
  bool is_open() const { return file_.is_open(); }

  // The current group: *found false when there is none (the journal is
  // clear, or its only record is torn).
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
  // The group's replies reached the disk: marks may begin. With sync, on the
  // disk when this returns.
  Status begin_marking(bool sync = true);
  // Entry index's message is about to be marked. Not synced: only a kill is
  // to be told from a mark by another program.
  Status record_mark(uint32_t index);
  // Whether the entry's mark was recorded (or the marks are not known: a
  // marking record of the first form, or the system stopped since).
  static bool maybe_marked_by_us(const JournalTransaction& group, uint32_t index);
  // Nothing in flight any more.
  Status clear();

  // Closes the file and removes it, when it is clear; true when it was (or
  // was not open).
  bool close_and_remove();

 private:
  Status append(const std::vector<uint8_t>& record);

  File file_;
  std::string path_;
  uint64_t end_ = 0;         // the end of the last whole record
  uint32_t group_crc_ = 0;   // the CRC that ends the current group record
  bool tail_clean_ = false;  // the file ends at end_
};

}  // namespace tobrane
