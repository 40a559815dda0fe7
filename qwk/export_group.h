// One area's group of the export: its due messages (in a transaction of at
// most 16 MiB of replies, over every area scanned), selected in pieces under
// the area's lock and marked in pieces under it again, each mark made only
// if its message is still due. Nothing is synced under the lock. The steps
// of the transaction, which keep every reply through a kill or a power cut,
// are numbered in doc/design.md ("The export's transaction"); the comments
// here name them by number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/area_config.h"
#include "msgbase/msgapi.h"
#include "qwk/console.h"
#include "qwk/console_texts.h"
#include "qwk/due.h"
#include "qwk/export_phases.h"
#include "qwk/reply_file.h"
#include "qwk/reply_text.h"

namespace tobrane {

// go_on; fatal: the run ends now; stop: the transaction is marked as far as
// it was written, then the run ends.
enum class Outcome { go_on, fatal, stop };

// What a run exported (wrapping from 65535 to 0, as the summary prints it)
// and the errors it met.
struct ExportTally {
  uint16_t exported = 0;
  int32_t errors = 0;
};

// How the scan of an area stands, as its high-water mark shows it; each
// worse than the one before, and an area's stays at the worst it met.
enum class ScanEnd {
  // Every message read is done with: the mark moves to the count.
  whole,
  // A message that may be due to go out was not exported (it could not be
  // read, or went out of the reply again): the area keeps its mark, so that
  // the next run scans it again.
  left_behind,
  // The area's lock could not be had, or a mark failed: the rest of the area
  // stays as it is for this run, its mark too.
  stopped,
};
inline ScanEnd worse(ScanEnd a, ScanEnd b) { return a < b ? b : a; }

// The error text of a message of a span whose status is not ok, and how the
// scan stands for it. One that could not be read is left behind, as a later
// run may read it; one that cannot be opened never will be.
inline const char* unread_error(StatusCode status) {
  return status != StatusCode::io_error ? "Error: Can't open message\n" : "Error: Can't read message\n";
}
inline ScanEnd unread_end(StatusCode status) {
  return status != StatusCode::io_error ? ScanEnd::whole : ScanEnd::left_behind;
}

// A piece added to a group: how the run goes on, the message the scan reads
// next, and how the area's scan stands.
struct PieceAdded {
  Outcome outcome = Outcome::go_on;
  uint64_t next = 0;
  ScanEnd end = ScanEnd::whole;
};

// A group's marks made: how the run goes on, how the area's scan stands,
// and, when a reply left the file again (its message stopped being due, or
// a mark failed; the replies behind it in the file left too), the message
// the scan goes on from.
struct GroupMarked {
  Outcome outcome = Outcome::go_on;
  ScanEnd end = ScanEnd::whole;
  std::optional<uint64_t> again_from;
};

// One area's replies in the transaction (doc/design.md, "The export's
// transaction"; its phases and their moves in qwk/export_phases.h).
class ExportGroup {
 public:
  // The group's console texts go to out, the area's texts in order.
  ExportGroup(ConsoleTexts& out, ConsolePacer& pacer, ExportTally& tally) : out_(out), pacer_(pacer), tally_(tally) {}

  GroupPhase phase() const { return phase_; }
  // Replies are waiting for their marks.
  bool pending() const { return phase_ != GroupPhase::empty; }
  // The last piece's messages, read under the lock, hold message number and
  // it looked due there: the scan needs not read it again to find so.
  bool looks_due(uint32_t number) const {
    return span_.holds(number) && span_.status(number) == StatusCode::ok && is_due(span_.attributes(number));
  }
  std::size_t reply_count() const { return replies_.size(); }
  uint64_t size() const { return size_; }
  ReplyFile* reply() const { return reply_; }

  // Steps 1 and 2: selects, under the area's lock, a piece from message
  // first (which looked due) on, at most to count, and writes its replies.
  PieceAdded add(const AreaEntry& entry, AreaHandle& area, ReplyFile& reply, uint32_t first, uint32_t count);
  // Step 4, once its reply file is marking (step 3), then the group's
  // console texts. The cut of the replies that left is not synced.
  GroupMarked mark(const AreaEntry& entry, AreaHandle& area);
  // Step 3 failed in file: the replies leave the file, and the run ends.
  Outcome abandon(const std::string& file);
  // A reply before the group's left the file, and the group's with it: they
  // are not counted, and the area is scanned again.
  void take_out();
  // The area is scanned: what selecting needs is let go, and what the area
  // caches, so that the areas waiting for their marks hold their replies'
  // places only.
  void release_buffers(AreaHandle& area);

 private:
  // A reply of the group: its message, where its bytes lie in the group,
  // and where its console texts end.
  struct Reply {
    uint32_t umsgid = 0;
    uint32_t number = 0;        // in the area, when it was selected
    std::size_t count_at = 0;   // where its count starts in the group's texts
    uint64_t at = 0;
    uint32_t size = 0;
    std::size_t text_end = 0;
  };
  // Why the marking ended before the last reply written: none; a message
  // that stopped being due; one that could not be opened again, as when
  // another program deleted it meanwhile; or a failure (the lock, the
  // journal, the mark).
  enum class MarkStop { none, not_due, gone, failed };
  struct MarksMade {
    std::size_t marked = 0;
    MarkStop stop = MarkStop::none;
  };

  ScanEnd select(const AreaEntry& entry, AreaHandle& area, uint32_t number, uint32_t count);
  TextResult prepare_text(AreaHandle& area, uint32_t number);
  bool add_reply(const AreaEntry& entry, uint32_t umsgid, const MessageHeader& header, uint32_t number,
                 std::size_t count_at);
  std::size_t write_piece(const AreaEntry& entry, std::size_t from);
  bool name_piece(const AreaEntry& entry, std::size_t from);
  std::size_t write_replies(std::size_t from);
  MarksMade mark_all(AreaHandle& area);
  MessagePtr open_reply(AreaHandle& area, std::size_t i, std::size_t end);
  MessagePtr open_in_span(AreaHandle& area, std::size_t i, std::size_t end);
  GroupMarked finish(const AreaEntry& entry, AreaHandle& area, const MarksMade& marks);
  GroupMarked take_back(const MarksMade& marks);
  Outcome write_failed(std::size_t reply, const std::string& file);
  uint64_t offset_of(std::size_t reply) const;
  StatusCode take_lock(AreaHandle& area);
  void let_go(AreaHandle& area);
  void cut_texts_to(std::size_t end);
  void error(const char* text);
  void uncount(std::size_t from);
  void reset();
  void check_counts() const;

  ConsoleTexts& out_;
  ConsolePacer& pacer_;
  ExportTally& tally_;
  GroupPhase phase_ = GroupPhase::empty;
  ReplyFile* reply_ = nullptr;
  ReplyText text_;
  // The piece's messages (to select or to mark) as read under the lock, span
  // by span; what it holds was read under the lock taken last.
  MessageSpan span_;
  // The group's replies (all selected), and a piece's bytes back to back.
  std::vector<Reply> replies_;
  std::vector<uint8_t> bytes_;
  std::vector<JournalEntry> entries_;
  // A piece's messages opened for their marks.
  std::vector<MessagePtr> messages_;
  // The index of the group's first entry in its journal's transaction.
  uint32_t first_entry_ = 0;
  // The replies lie in the file from base_ on, size_ bytes of them; the
  // first in_file_ of them reached it. Should a write fail, the file it
  // failed in.
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  std::size_t in_file_ = 0;
  std::string failed_file_;
  // When the area's lock was last let go, and since when it has been held
  // with no gap of LOCK_GAP.
  std::chrono::steady_clock::time_point released_{};
  std::chrono::steady_clock::time_point busy_since_{};
  // A piece's lock could not be had while replies waited: that message,
  // reported once the group is marked.
  std::optional<uint32_t> lock_refused_for_;
};

}  // namespace tobrane
