// One area's group of the export: its due messages (in a transaction of at
// most 16 MiB of replies, over every area of the run), selected in pieces
// under the area's lock and marked in pieces under it again, each mark made
// only if its message is still due. Nothing is synced under the lock. The
// order of the steps (below and in the README) keeps every reply through a
// kill or a power cut, at a few syncs a transaction and one per area marked:
//
//   1. the journal names the reply file and where the transaction's replies
//      start there; on a clear journal this record reaches the disk before
//      any reply is written, and behind a finished transaction it needs no
//      sync; a later area's group is named by a record behind it;
//   2. piece by piece, the journal names the messages and their replies
//      are written, neither synced;
//   3. once every area's group is written, the reply files are synced, then
//      each journal records that marking begins, synced with the records of
//      steps 1 and 2;
//   4. area by area, each message is recorded in the journal, then marked;
//      the area's files are synced once, after its last mark;
//      before that sync, the journal's records of the area's marks reach the
//      disk and the next area's marks are opened;
//   5. the journal keeps the transaction until the run ends (or a reply
//      leaves the file again), as the record that keeps the next one's
//      replies out until that one's own record is on the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/area_config.h"
#include "msgbase/msgapi.h"
#include "qwk/console.h"
#include "qwk/console_texts.h"
#include "qwk/due.h"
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

// How the scan of an area stands after a group.
struct AreaScan {
  // A message that may be due to go out was not exported (it could not be
  // read, or went out of the reply again): the area keeps its mark, so that
  // the next run scans it again.
  bool left_behind = false;
  // The area's lock could not be had, or a mark failed: the rest of the area
  // stays as it is for this run.
  bool ended = false;
};

// The error text of a message of a run whose status is not ok. One that
// could not be read is left behind, as a later run may read it; one that
// cannot be opened never will be.
inline const char* unread_error(StatusCode status, AreaScan& scan) {
  if (status != StatusCode::io_error) return "Error: Can't open message\n";
  scan.left_behind = true;
  return "Error: Can't read message\n";
}

class ExportGroup {
 public:
  // The group's console texts go to out, the area's texts in order.
  ExportGroup(ConsoleTexts& out, ConsolePacer& pacer, ExportTally& tally) : out_(out), pacer_(pacer), tally_(tally) {}

  // Replies are waiting for their marks.
  bool pending() const { return !replies_.empty(); }
  // The last piece's messages, read under the lock, hold message number and
  // it looked due there: the scan needs not read it again to find so.
  bool looks_due(uint32_t number) const {
    return run_read_ && run_.holds(number) && run_.status(number) == StatusCode::ok &&
           is_due(run_.attributes(number));
  }
  std::size_t reply_count() const { return replies_.size(); }
  uint64_t size() const { return size_; }
  ReplyFile* reply() const { return reply_; }
  // Where the group's replies start in the reply file.
  uint64_t base() const { return base_; }

  // Selects, under the area's lock, a piece from message first (which looked
  // due) on, at most to count, and writes its replies (steps 1 and 2); *next
  // is the message after it.
  Outcome add(const AreaEntry& entry, AreaHandle& area, ReplyFile& reply, uint32_t first, uint32_t count,
              uint64_t* next, AreaScan& scan);
  // Step 4, once its reply file's marking began (step 3), then the group's
  // console texts. When a reply leaves the file again (its message stopped
  // being due, or a mark failed), *next is the message the scan goes on
  // from, and *took_out tells so: the replies behind it in the file left
  // too. Its cut is not synced.
  Outcome mark(AreaHandle& area, AreaScan& scan, uint64_t* next, bool* took_out);
  // Step 3 failed: the replies leave the file, and the run ends.
  Outcome unwritten();
  // A reply before the group's left the file, and the group's with it: they
  // are not counted, and the area is scanned again.
  void drop();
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

  void select(const AreaEntry& entry, AreaHandle& area, uint32_t number, uint32_t count, AreaScan& scan);
  TextResult prepare_text(AreaHandle& area, uint32_t number);
  bool add_reply(const AreaEntry& entry, uint32_t umsgid, const MessageHeader& header, uint32_t number,
                 std::size_t count_at);
  bool write_piece(const AreaEntry& entry, std::size_t from);
  void mark_all(AreaHandle& area);
  MessagePtr open_reply(AreaHandle& area, std::size_t i, std::size_t end);
  MessagePtr open_in_run(AreaHandle& area, std::size_t i, std::size_t end);
  Outcome finish(AreaHandle& area, AreaScan& scan, uint64_t* next, bool* took_out);
  void take_back(std::size_t from, AreaScan& scan, uint64_t* next);
  Outcome write_failed(std::size_t reply);
  Outcome write_failed(std::size_t reply, const std::string& name);
  uint64_t offset_of(std::size_t reply) const;
  StatusCode take_lock(AreaHandle& area);
  // The marking ended on a failure: not at a message that stopped being due
  // or that is gone.
  bool mark_failed() const {
    return mark_result_ != StatusCode::ok && mark_result_ != StatusCode::not_selected && !mark_gone_;
  }
  void let_go(AreaHandle& area);
  void keep_texts(std::size_t end);
  void error(const char* text);
  void reset();

  ConsoleTexts& out_;
  ConsolePacer& pacer_;
  ExportTally& tally_;
  ReplyFile* reply_ = nullptr;
  ReplyText text_;
  // The piece's messages (to select or to mark) as read under the lock, run
  // by run; run_read_ while run_ holds what was read under the lock taken
  // last.
  MessageSpan run_;
  bool run_read_ = false;
  // The group's replies, and a piece's bytes back to back.
  std::vector<Reply> replies_;
  std::vector<uint8_t> bytes_;
  std::vector<JournalEntry> entries_;
  // A piece's messages opened for their marks.
  std::vector<MessagePtr> messages_;
  // The index of the group's first entry in its journal's group.
  uint32_t first_entry_ = 0;
  // The replies lie in the file from base_ on, size_ bytes of them; written_
  // of them reached it, the first marked_ were marked, and mark_result_
  // tells how the marking ended: the last mark's result, or the lock's or the
  // journal's failure; mark_gone_ when it ended at a message that could not
  // be opened again, as when another program deleted it meanwhile.
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  std::size_t written_ = 0;
  std::size_t marked_ = 0;
  StatusCode mark_result_ = StatusCode::ok;
  bool mark_gone_ = false;
  // When the area's lock was last let go, and since when it has been held
  // with no gap of LOCK_GAP.
  std::chrono::steady_clock::time_point released_{};
  std::chrono::steady_clock::time_point busy_since_{};
  // A piece's lock could not be had while replies waited: that message,
  // reported once the group is marked.
  uint32_t refused_at_ = 0;
};

}  // namespace tobrane
