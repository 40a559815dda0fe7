// The facade of one open area: gathering appends into groups and handing
// each message its outcome, and putting a pending group first whenever
// anything else must see the files.
#include "msgbase/squish_area.h"

#include <cstring>
#include <new>

namespace tobrane::squish {

Status SquishArea::open(Session& session, const std::string& base_path, OpenMode mode,
                        std::unique_ptr<SquishArea>* out) {
  session.commit_pending();
  auto area = std::make_unique<SquishArea>(session);
  Status status = area->files_.open(base_path, mode, &session.files);
  if (!status.ok()) return status;
  area->numbering_.set_count(area->files_.view().num_msg);
  *out = std::move(area);
  return Status::success();
}

SquishArea::~SquishArea() {
  try {
    commit();
  } catch (const std::bad_alloc&) {
  }
  if (session_.pending_area == this) session_.pending_area = nullptr;
  files_.release_hold();
}

void SquishArea::queue(const NewMessage& message) {
  if (session_.pending_area != this) session_.commit_pending();
  const GroupBounds& bounds = session_.groups;
  // Everything a group needs is had before anything changes: running out of
  // memory here leaves the message unqueued and the group as it was.
  group_.reserve(bounds.max_bytes, bounds.max_messages);
  append_.reserve(bounds.max_messages);
  // Room for the outcomes of a whole group at once, not one more each time.
  if (outcomes_.capacity() < outcomes_.size() + group_.count() + 1) {
    outcomes_.reserve(outcomes_.size() + bounds.max_messages + 1);
  }
  Status status =
      files_.writable() ? message.check() : Status(StatusCode::read_only, files_.base_path() + " was opened read-only");
  if (!status.ok() || message.frame_size() > bounds.max_bytes) {
    // Its outcome follows those queued before it.
    const std::size_t known = outcomes_.size();
    commit();
    if (status.ok() && outcomes_.size() > known && outcomes_.back() == StatusCode::busy) {
      status = Status(StatusCode::busy, std::string());  // the lock was just waited for in vain
    } else if (status.ok()) {
      AppendBatch single;
      single.set_single(message);
      status = commit_now(single);
    }
    outcomes_.push_back(status.code());
    return;
  }
  if (group_.bytes() + message.frame_size() > bounds.max_bytes) commit();

  group_.add(message);  // within the reserved room, copied once
  if (group_.count() == 1) {
    group_started_ = std::chrono::steady_clock::now();
    session_.pending_area = this;
  }
  if (group_.count() >= bounds.max_messages || group_.bytes() >= bounds.max_bytes ||
      std::chrono::steady_clock::now() - group_started_ >= bounds.max_age) {
    commit();
  }
}

uint8_t* SquishArea::text_room(std::size_t length) {
  if (!files_.writable()) return nullptr;
  const GroupBounds& bounds = session_.groups;
  group_.reserve(bounds.max_bytes, bounds.max_messages);
  // Only a text that the group can still take: any other is written
  // otherwise (on its own, or in the next group).
  if (group_.bytes() + FRAME_AND_HEADER + length > bounds.max_bytes) return nullptr;
  return group_.text_room(length);
}

void SquishArea::commit() {
  if (group_.empty()) return;
  outcomes_.reserve(outcomes_.size() + group_.count());  // before anything is written
  if (session_.pending_area == this) session_.pending_area = nullptr;
  Status status = commit_now(group_);
  if (status.ok() || group_.count() == 1 || status.code() == StatusCode::busy) {
    outcomes_.insert(outcomes_.end(), group_.count(), status.code());
  } else {
    // The group was undone: each message alone gets exactly its own outcome.
    for (std::size_t i = 0; i < group_.count(); ++i) {
      if (status.code() != StatusCode::busy) {
        AppendBatch one;
        one.set_one_of(group_, i);
        status = commit_now(one);
      }
      outcomes_.push_back(status.code());
    }
  }
  group_.clear();
}

// A commit must end with an outcome for each message whatever happens:
// memory running out on the way fails the batch.
Status SquishArea::commit_now(AppendBatch& batch) noexcept {
  try {
    Status status = commit_batch(files_, append_, batch);
    if (!status.ok()) return status;
    const BaseHeader& now = files_.view();
    const auto count = static_cast<uint32_t>(batch.count());
    numbering_.appended(files_, now.num_msg - count, append_.records(), count);
    return Status::success();
  } catch (const std::bad_alloc&) {
    append_.forget();
    return Status(StatusCode::io_error, std::string());
  }
}

void SquishArea::take_outcomes(std::vector<StatusCode>* out) {
  if (out->empty()) {
    out->swap(outcomes_);
  } else {
    out->insert(out->end(), outcomes_.begin(), outcomes_.end());
  }
  outcomes_.clear();
}

Status SquishArea::locate(uint32_t number, MessageLocation* out) {
  commit();
  return reader_.locate(files_, numbering_, number, out);
}

Status SquishArea::read_span(uint32_t first, uint32_t last, bool texts, MessageSpanData* out) {
  commit();
  if (first == 0 || first > last || last > numbering_.count()) {
    return Status(StatusCode::invalid_argument, files_.base_path() + " has no messages " + std::to_string(first) +
                                                    " to " + std::to_string(last));
  }
  SpanBounds bounds;
  bounds.texts = texts;
  squish::read_span(files_, numbering_, first, last, bounds, out);
  return Status::success();
}

Status SquishArea::read_control(const MessageLocation& message, uint32_t size, uint8_t* out, uint32_t* got) {
  return reader_.read_control(files_, message, size, out, got);
}

Status SquishArea::read_text(const MessageLocation& message, uint32_t offset, uint32_t size, uint8_t* out,
                             uint32_t* got) {
  return reader_.read_text(files_, message, offset, size, out, got);
}

Status SquishArea::change_header(MessageLocation& message, const HeaderChange& change, bool* applied) {
  commit();
  return squish::change_header(files_, reader_, message, change, applied);
}

Status SquishArea::high_water(uint32_t* number) {
  commit();
  return read_high_water(files_, numbering_, number);
}

Status SquishArea::set_high_water(uint32_t number) {
  commit();
  return write_high_water(files_, numbering_, number);
}

Status SquishArea::hold_lock(LockKind kind) {
  commit();
  if (files_.held()) return Status::success();
  if (!files_.writable()) return Status(StatusCode::read_only, files_.base_path() + " was opened read-only");
  Status status = files_.hold_lock(kind);
  if (!status.ok()) files_.release_hold();
  return status;
}

void SquishArea::release_lock() { files_.release_hold(); }

Status SquishArea::find_umsgid(uint32_t umsgid, uint32_t* number) {
  commit();
  return numbering_.number_of(files_, umsgid, number);
}

void SquishArea::release_caches() {
  numbering_.release();
  reader_.release();
}

Status SquishArea::sync() {
  commit();
  Status status = files_.data().sync();
  // Marks change the index only when a hash changes: an index not written
  // through this handle since its last sync has nothing to take to the disk.
  File& index = files_.index();
  if (status.ok() && index.changes() != index_changes_synced_) {
    status = index.sync();
    if (status.ok()) index_changes_synced_ = index.changes();
  }
  return status;
}

}  // namespace tobrane::squish
