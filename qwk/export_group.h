// One group of the export: the due messages of an area (up to 16 MiB of
// replies), selected in pieces under the area's lock and marked in pieces
// under it again, each mark made only if its message is still due. Nothing
// is synced under the lock. The order of the steps (below and in the
// README) keeps every reply through a kill or a power cut, at three syncs a
// group whatever its size:
//
//   1. the journal names the reply file and where the group starts; on a
//      clear journal this record reaches the disk before any reply is
//      written, and behind a finished group it needs no sync;
//   2. piece by piece, the journal names the messages and their replies
//      are written, neither synced;
//   3. the replies are synced, then the journal records that marking
//      begins, synced with the records of step 2;
//   4. each message is recorded in the journal, then marked; the area's
//      files are synced once, after the group's last mark;
//   5. the journal keeps the group until the run ends (or a reply leaves
//      the file again), as the record that keeps the next group's replies
//      out until that group's own record is on the disk.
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
#include "qwk/reply_file.h"
#include "qwk/reply_text.h"

namespace tobrane {

enum class Outcome { go_on, fatal };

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

class ExportGroup {
 public:
  ExportGroup(std::FILE* err, ConsolePacer& pacer, ExportTally& tally) : err_(err), pacer_(pacer), tally_(tally) {}

  // Replies are waiting for their marks: the scan's texts go behind theirs.
  bool pending() const { return !replies_.empty(); }
  void add_text(const char* text, std::size_t size);
  // The group is as large as it gets: it is to be marked now.
  bool full() const;

  // Selects, under the area's lock, a piece from message first (which looked
  // due) on, at most to count, and writes its replies (steps 1 and 2); *next
  // is the message after it.
  Outcome add(const AreaEntry& entry, AreaHandle& area, ReplyFile& reply, uint32_t first, uint32_t count,
              uint64_t* next, AreaScan& scan);
  // Steps 3 and 4, then the group's console texts. When a reply leaves the
  // file again because its message stopped being due, *next is the message
  // the scan goes on from.
  Outcome mark(AreaHandle& area, AreaScan& scan, uint64_t* next);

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

  void select(const AreaEntry& entry, AreaHandle& area, uint32_t number, AreaScan& scan);
  bool add_reply(const AreaEntry& entry, MessageHandle& message, const MessageHeader& header, uint32_t number,
                 std::size_t count_at);
  bool write_piece(const AreaEntry& entry, std::size_t from);
  void mark_all(AreaHandle& area);
  Outcome finish(AreaHandle& area, AreaScan& scan, uint64_t* next);
  void take_back(std::size_t from, AreaScan& scan, uint64_t* next);
  Outcome write_failed(std::size_t reply);
  uint64_t offset_of(std::size_t reply) const;
  StatusCode take_lock(AreaHandle& area);
  // The marking ended on a failure: not at a message that stopped being due
  // or that is gone.
  bool mark_failed() const {
    return mark_result_ != StatusCode::ok && mark_result_ != StatusCode::not_selected && !mark_gone_;
  }
  void let_go(AreaHandle& area);
  void write_texts(std::size_t end);
  void error(const char* text);
  void reset();

  std::FILE* err_;
  ConsolePacer& pacer_;
  ExportTally& tally_;
  ReplyFile* reply_ = nullptr;
  ReplyText text_;
  // The group's replies, a piece's bytes back to back, and the group's
  // console texts.
  std::vector<Reply> replies_;
  std::vector<uint8_t> bytes_;
  std::vector<JournalEntry> entries_;
  // A piece's messages opened for their marks.
  std::vector<MessagePtr> messages_;
  std::string texts_;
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
