// One open Squish area, directing the engine's parts: the area's files
// (area_files.h), the numbering (numbering.h), the reader (reader.h), the
// append batch and its commit (append_batch.h, append_commit.h) and changes
// in place (header_change.h). The boundary (msgapi.cpp) is a thin layer over
// this class; the format is in squish_format.h, the checker in checker.h.
//
// Group commit. queue() adds a new message to the pending group, which is
// committed under one lock when it reaches a bound of the session, by
// commit(), before this area is read or changed otherwise or closed, and
// before another area of the session is opened or given messages. A message
// whose frame is larger than the group's byte bound is a batch of one over
// the caller's bytes, uncopied. Every queued message gets one outcome, in
// queue order, which take_outcomes() hands over once its commit is over.
// When a group fails, it is undone and its messages are committed one by
// one, each for its own outcome; a lock not had in time fails the whole
// group at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "msgbase/append_batch.h"
#include "msgbase/append_commit.h"
#include "msgbase/area_files.h"
#include "msgbase/header_change.h"
#include "msgbase/message_span.h"
#include "msgbase/message_header.h"
#include "msgbase/numbering.h"
#include "msgbase/reader.h"
#include "msgbase/session.h"

namespace tobrane::squish {

class SquishArea final : public PendingGroup {
 public:
  using OpenMode = AreaFiles::OpenMode;

  // Opens (or creates) the area whose files are base_path + ".sqd" and
  // ".sqi", in session, which must outlive it.
  static Status open(Session& session, const std::string& base_path, OpenMode mode, std::unique_ptr<SquishArea>* out);

  explicit SquishArea(Session& session) : session_(session) {}
  // Closing commits what is pending; its outcomes go unheard.
  ~SquishArea();
  SquishArea(const SquishArea&) = delete;
  SquishArea& operator=(const SquishArea&) = delete;

  uint32_t message_count() const { return numbering_.count(); }
  bool writable() const { return files_.writable(); }

  void queue(const NewMessage& message);
  // Room in the pending group for the text of the next message queued, when
  // length bytes fit there (append_batch.h); nullptr when they do not. Valid
  // until anything else is done with the area.
  uint8_t* text_room(std::size_t length);
  void commit() override;
  // Appends to out the outcomes not taken before, in queue order.
  void take_outcomes(std::vector<StatusCode>* out);

  Status locate(uint32_t number, MessageLocation* out);
  Status read_control(const MessageLocation& message, uint32_t size, uint8_t* out, uint32_t* got);
  Status read_text(const MessageLocation& message, uint32_t offset, uint32_t size, uint8_t* out, uint32_t* got);
  // Messages first to at most last read together (message_span.h), with
  // texts or for their headers; invalid_argument when they are not numbers
  // of the area.
  Status read_span(uint32_t first, uint32_t last, bool texts, MessageSpanData* out);

  // The one header-change path (header_change.h), after the pending group.
  Status change_header(MessageLocation& message, const HeaderChange& change, bool* applied);

  Status high_water(uint32_t* number);
  Status set_high_water(uint32_t number);

  // Holds the lock across a caller's group of reads and marks: the base is
  // read afresh inside it and nothing read ahead before it is used; changes
  // made meanwhile take it without waiting again. Closing lets it go.
  Status hold_lock(LockKind kind);
  void release_lock();
  // The number of the message with this UMSGID in this area's numbering, 0
  // when there is none.
  Status find_umsgid(uint32_t umsgid, uint32_t* number);
  // What was written to both files reaches the disk.
  Status sync();
  // The numbering's window and the bytes read ahead are let go.
  void release_caches();

 private:
  // Commits batch; on success the numbering follows it.
  Status commit_now(AppendBatch& batch) noexcept;

  Session& session_;
  AreaFiles files_;
  Numbering numbering_;
  Reader reader_;
  AppendState append_;
  AppendBatch group_;
  std::chrono::steady_clock::time_point group_started_{};
  std::vector<StatusCode> outcomes_;
  uint64_t index_changes_synced_ = 0;  // the index's changes() at its last sync
};

}  // namespace tobrane::squish
