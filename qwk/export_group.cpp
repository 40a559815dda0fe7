#include "qwk/export_group.h"

#include <algorithm>
#include <new>
#include <thread>

namespace tobrane {

namespace {

// Bounds of a piece read or marked under the lock, whichever comes first:
// replies, their bytes, and the messages read, which bound how long another
// program waits.
constexpr std::size_t PIECE_MAX_REPLIES = 256;
constexpr std::size_t MARK_PIECE_MAX = 128;
// Replies this many numbers apart or closer are read for their marks in one
// run; further apart, each is read alone.
constexpr uint32_t MARK_RUN_GAP = 8;
constexpr std::size_t PIECE_MAX_BYTES = 512 * 1024;
constexpr uint32_t PIECE_MAX_LOOKED_AT = 16384;
// A piece's bytes are had at once for its bound and a reply of up to this
// size behind it; a larger reply grows them to what it needs, not to twice.
constexpr std::size_t PIECE_ROOM_BEYOND = 128 * 1024;
// The journal keeps a run's finished groups up to this size, then starts
// again from nothing, so that a settling run reads little of it.
constexpr uint64_t JOURNAL_MAX_KEPT = 1024 * 1024;
// Holds of the lock with next to nothing between them leave another program
// polling for it no moment to take it: once they have gone on for
// LOCK_MAX_BUSY, the lock is left free for LOCK_GAP before it is taken again.
// The longer the holds, the fewer the pauses; a polling program's wait stays
// within a hold and a piece past it, well under 20 ms.
constexpr std::chrono::microseconds LOCK_MAX_BUSY{12000};
constexpr std::chrono::microseconds LOCK_GAP{2000};

}  // namespace

Outcome ExportGroup::add(const AreaEntry& entry, AreaHandle& area, ReplyFile& reply, uint32_t first, uint32_t count,
                         uint64_t* next, AreaScan& scan) {
  reply_ = &reply;
  *next = first;
  if (take_lock(area) != StatusCode::ok) {
    // Another program keeps the area (or it cannot be changed): its other
    // messages stay as they are, reported once.
    scan.ended = true;
    if (pending()) {
      refused_at_ = first;
      return Outcome::go_on;
    }
    out_.add_count(static_cast<int>(first));
    out_.add("Error: Can't mark message\n");
    ++tally_.errors;
    pacer_.tick();
    return Outcome::go_on;
  }
  const std::size_t from = replies_.size();
  bytes_.clear();
  entries_.clear();
  run_read_ = false;  // what is read under this lock is read afresh
  uint64_t number = first;
  for (uint32_t looked_at = 0; number <= count;) {
    select(entry, area, static_cast<uint32_t>(number), count, scan);
    ++number;
    if (replies_.size() - from >= PIECE_MAX_REPLIES || bytes_.size() >= PIECE_MAX_BYTES ||
        ++looked_at >= PIECE_MAX_LOOKED_AT) {
      break;
    }
  }
  *next = number;
  // Nothing is synced while the lock is held.
  let_go(area);
  Outcome outcome = Outcome::go_on;
  if (replies_.size() > from && !write_piece(entry, from)) {
    // What reached the file is marked before the run ends.
    outcome = Outcome::stop;
  }
  pacer_.tick();
  return outcome;
}

// A message read under the lock, from the piece's run of messages: its count
// goes to the group's texts, and when it is due its reply joins the group.
void ExportGroup::select(const AreaEntry& entry, AreaHandle& area, uint32_t number, uint32_t count, AreaScan& scan) {
  const std::size_t count_at = out_.size();
  out_.add_count(static_cast<int>(number));

  if (!run_read_ || !run_.holds(number)) {
    run_read_ = read_span(area, number, count, SPAN_TEXTS, &run_) == StatusCode::ok;
    if (!run_read_) return error("Error: Can't open message\n");
  }
  if (run_.status(number) != StatusCode::ok) return error(unread_error(run_.status(number), scan));
  if (!is_due(run_.attributes(number))) return;
  switch (prepare_text(area, number)) {
    case TextResult::ready:
      break;
    case TextResult::unreadable:
      scan.left_behind = true;
      return error("Error: Can't read message\n");
    case TextResult::too_long:
      return error("Error: Message too long to export\n");
  }
  MessageHeader header;
  run_.header(number, &header);
  if (!add_reply(entry, run_.umsgid(number), header, number, count_at)) {
    scan.left_behind = true;
    error("Error: Can't read message\n");
  }
}

// The reply's body from the text the run holds, or else read on its own (a
// text longer than a run reads, or lying past its end).
TextResult ExportGroup::prepare_text(AreaHandle& area, uint32_t number) {
  uint32_t length = 0;
  if (const char* text = run_.text(number, &length)) return text_.prepare(text, length);
  MessagePtr message = open_span_message(area, run_, number);
  return message ? text_.prepare(*message) : TextResult::unreadable;
}

// The prepared reply, behind the group's others; false when memory for it
// cannot be had.
bool ExportGroup::add_reply(const AreaEntry& entry, uint32_t umsgid, const MessageHeader& header, uint32_t number,
                            std::size_t count_at) {
  ++tally_.exported;
  const QwkHeader block = text_.header_block(entry, header, reply_->next_logical_number());
  Reply reply;
  reply.umsgid = umsgid;
  reply.number = number;
  reply.count_at = count_at;
  reply.at = size_;
  reply.size = static_cast<uint32_t>(QWK_BLOCK_SIZE + text_.body_size());
  reply.text_end = out_.size();
  const std::size_t start = bytes_.size();
  try {
    const std::size_t needed = std::max(start + reply.size, PIECE_MAX_BYTES + PIECE_ROOM_BEYOND);
    if (bytes_.capacity() < needed) bytes_.reserve(needed);
    bytes_.insert(bytes_.end(), block.block.begin(), block.block.end());
    bytes_.insert(bytes_.end(), text_.body(), text_.body() + text_.body_size());
    entries_.push_back(JournalEntry{reply.umsgid, reply.size, 0});
    replies_.push_back(reply);
  } catch (const std::bad_alloc&) {
    bytes_.resize(start);
    if (entries_.size() > replies_.size()) entries_.pop_back();
    --tally_.exported;
    reply_->take_back_logical_number();
    return false;
  }
  size_ += reply.size;
  return true;
}

// Steps 1 and 2 for the piece of replies from from on, without the area's
// lock and without a sync. False when not all of them reached the file:
// written_ tells how many of the group's did.
bool ExportGroup::write_piece(const AreaEntry& entry, std::size_t from) {
  ReplyJournal& journal = reply_->journal();
  File& file = reply_->file();
  written_ = from;
  if (from == 0) {
    const bool ready = reply_->make_ready(entry.packet_id);
    base_ = reply_->pending_end();
    if (!ready) return false;
    if (reply_->in_transaction()) {
      // 1. Behind the transaction's earlier areas: the journal names this one.
      first_entry_ = reply_->transaction_entries();
      if (!journal.add_area(entry.path).ok() || !journal.add_entries(entries_.data(), entries_.size()).ok()) {
        return false;
      }
    } else {
      // 1. The journal names the reply file, where the transaction starts,
      // and the piece's messages.
      first_entry_ = 0;
      const std::optional<ReplyIdentity> identity = reply_->identity(entry.packet_id);
      if (!identity) return false;
      JournalTransaction record;
      record.areas = {entry.path};
      record.base = base_;
      record.reply = *identity;
      record.reply.head = checksum(bytes_.data(), QWK_BLOCK_SIZE);
      record.entries = entries_;
      // Behind a finished transaction the record needs no sync: until it is
      // on the disk, that one's record keeps the replies behind its own out.
      const bool first = journal.is_clear() || journal.size() >= JOURNAL_MAX_KEPT;
      if ((first && !journal.clear().ok()) || !journal.write_group(record, first).ok()) return false;
      reply_->begin_transaction();
    }
  } else if (!journal.add_entries(entries_.data(), entries_.size()).ok()) {
    return false;
  }
  reply_->add_to_transaction(base_ + size_, static_cast<uint32_t>(entries_.size()));

  // 2. The replies in one write; when it fails (a full disk), one by one,
  // so that those that fit go out.
  const uint64_t start = base_ + replies_[from].at;
  if (file.write_at(start, bytes_.data(), bytes_.size()).ok()) {
    written_ = replies_.size();
    return true;
  }
  reply_->cut_to(start);
  std::size_t written = from;
  for (; written < replies_.size(); ++written) {
    const Reply& r = replies_[written];
    if (!file.write_at(base_ + r.at, bytes_.data() + (base_ + r.at - start), r.size).ok()) break;
  }
  // Should the cut fail too, the journal has the rest taken out next time.
  if (reply_->cut_to(base_ + offset_of(written))) written_ = written;
  reply_->written_to(first_entry_ + static_cast<uint32_t>(written_));
  return false;
}

// Step 4 and what follows it.
Outcome ExportGroup::mark(AreaHandle& area, AreaScan& scan, uint64_t* next, bool* took_out) {
  reply_->grow_to(base_ + offset_of(written_));
  mark_all(area);
  run_.release();
  run_read_ = false;
  *took_out = marked_ < replies_.size();
  const Outcome outcome = finish(area, scan, next, took_out);
  reset();
  // The area may wait again behind the transaction's others.
  release_caches(area);
  return outcome;
}

Outcome ExportGroup::unwritten() {
  reply_->cut_to(base_);
  const Outcome outcome = write_failed(0);
  reset();
  return outcome;
}

void ExportGroup::drop() {
  if (reply_ != nullptr && base_ < reply_->pending_end()) reply_->cut_to(base_);
  for (std::size_t i = 0; i < replies_.size(); ++i) {
    --tally_.exported;
    reply_->take_back_logical_number();
  }
  reset();
}

// 4. Under the area's lock, taken again for each piece: each mark recorded
// before it is made, so that a kill leaves no mark of ours unrecorded. A
// message that another program marked, changed or deleted since it was
// selected is not marked (a number keeps meaning the message it meant when
// it was read, and opens no more once that message is gone). The first mark
// that is not made ends the marking.
void ExportGroup::mark_all(AreaHandle& area) {
  marked_ = 0;
  mark_result_ = StatusCode::ok;
  mark_gone_ = false;
  while (marked_ < written_) {
    if ((mark_result_ = take_lock(area)) != StatusCode::ok) return;
    // The piece's messages are all opened before the first mark, which
    // reads them in few reads, then marked.
    const std::size_t end = std::min(written_, marked_ + MARK_PIECE_MAX);
    messages_.clear();
    run_read_ = false;  // what is read under this lock is read afresh
    for (std::size_t i = marked_; i < end; ++i) messages_.push_back(open_reply(area, i, end));
    for (std::size_t i = 0; marked_ < end && mark_result_ == StatusCode::ok; ++i) {
      if (!messages_[i]) {
        mark_result_ = StatusCode::not_found;
        mark_gone_ = true;
      } else if (const Status recorded = reply_->journal().record_mark(first_entry_ + static_cast<uint32_t>(marked_));
                 !recorded.ok()) {
        mark_result_ = recorded.code();
      } else if ((mark_result_ = mark_exported(*messages_[i])) == StatusCode::ok) {
        ++marked_;
      }
    }
    for (MessagePtr& message : messages_) {
      if (message) close_message(message);
    }
    let_go(area);
    if (mark_result_ != StatusCode::ok) return;
  }
}

// Reply i's message, found by its UMSGID when its number no longer opens
// it: the area let go of its numbers' cache while it waited, and another
// program's change may have moved them since. Null when it is gone.
MessagePtr ExportGroup::open_reply(AreaHandle& area, std::size_t i, std::size_t end) {
  Reply& reply = replies_[i];
  MessagePtr message = open_in_run(area, i, end);
  if (message && get_umsgid(*message) == reply.umsgid) return message;
  const uint32_t number = find_message(area, reply.umsgid);
  if (number == 0) return nullptr;
  message = open_message(area, OPEN_READ_WRITE, number);
  if (!message || get_umsgid(*message) != reply.umsgid) return nullptr;
  reply.number = number;
  return message;
}

// Reply i's message by its number, from a run read under the lock held now.
// The run reaches to the replies of the piece (up to end) whose numbers
// follow close behind, as a scan of every message finds them, and reads no
// more where they lie far apart.
MessagePtr ExportGroup::open_in_run(AreaHandle& area, std::size_t i, std::size_t end) {
  const uint32_t number = replies_[i].number;
  if (!run_read_ || !run_.holds(number)) {
    uint32_t last = number;
    for (std::size_t k = i + 1; k < end && replies_[k].number > last && replies_[k].number - last <= MARK_RUN_GAP;
         ++k) {
      last = replies_[k].number;
    }
    run_read_ = read_span(area, number, last, SPAN_HEADERS, &run_) == StatusCode::ok;
    if (!run_read_) return nullptr;
  }
  return open_span_message(area, run_, number);
}

// After the area's lock is let go, as nobody needs it for this: the replies
// that were not marked leave the file in one cut (synced by the transaction
// before its journal is cleared), the marks reach the disk (step 4) and the
// group's texts are kept. Should a cut or a sync fail, the journal stays for
// the next run.
Outcome ExportGroup::finish(AreaHandle& area, AreaScan& scan, uint64_t* next, bool* took_out) {
  const std::size_t left = replies_.size() - marked_;
  if (left > 0 && !reply_->cut_to(base_ + offset_of(marked_))) return write_failed(marked_);
  // The area's mark records reach the disk before its marks are made to.
  if (marked_ > 0 && !reply_->journal().end_area_marks(first_entry_ + static_cast<uint32_t>(replies_.size())).ok()) {
    return write_failed(marked_, ReplyJournal::name_for(reply_->name()));
  }
  if (marked_ > 0 && sync_area(area) != StatusCode::ok) return write_failed(marked_);
  if (written_ < replies_.size()) return write_failed(marked_);
  const bool mark_error = left > 0 && mark_failed();
  if (left > 0) take_back(marked_, scan, next);
  *took_out = left > 0;
  if (refused_at_ != 0 && !mark_error) {
    out_.add_count(static_cast<int>(refused_at_));
    out_.add("Error: Can't mark message\n");
    ++tally_.errors;
  }
  return Outcome::go_on;
}

// The replies from reply from on were taken out again, and are not counted.
// When a mark failed (or the lock could not be had again), the area ends
// here for this run, reported once, its mark staying, so that the next run
// exports them. When the message was marked by another program meanwhile,
// the scan goes on from it and decides afresh; when it is gone, after it.
void ExportGroup::take_back(std::size_t from, AreaScan& scan, uint64_t* next) {
  for (std::size_t i = from; i < replies_.size(); ++i) {
    --tally_.exported;
    reply_->take_back_logical_number();
  }
  if (mark_result_ == StatusCode::not_selected) {
    keep_texts(replies_[from].count_at);
    *next = replies_[from].number;
    return;
  }
  if (mark_gone_) {
    // Passed over as a message that is not due; should it be there after
    // all (a read that failed), the area's mark stays for the next run.
    keep_texts(replies_[from].text_end);
    *next = uint64_t{replies_[from].number} + 1;
    scan.left_behind = true;
    return;
  }
  keep_texts(replies_[from].text_end);
  out_.add("Error: Can't mark message\n");
  ++tally_.errors;
  scan.left_behind = true;
  scan.ended = true;
}

// The group's replies from reply on did not reach the file (or cannot be
// known to): the texts up to that reply's count, and the run ends. Its
// message and those behind it stay unmarked; the area's mark stays.
Outcome ExportGroup::write_failed(std::size_t reply) { return write_failed(reply, reply_->name()); }

Outcome ExportGroup::write_failed(std::size_t reply, const std::string& name) {
  if (reply < replies_.size()) keep_texts(replies_[reply].text_end);
  out_.add("Fatal Error: Can't write " + name + "\n");
  return Outcome::fatal;
}

// Where reply starts in the group; the group's size past its end.
uint64_t ExportGroup::offset_of(std::size_t reply) const {
  return reply < replies_.size() ? replies_[reply].at : size_;
}

StatusCode ExportGroup::take_lock(AreaHandle& area) {
  const auto now = std::chrono::steady_clock::now();
  if (now - released_ >= LOCK_GAP) {
    busy_since_ = now;
  } else if (now - busy_since_ >= LOCK_MAX_BUSY) {
    std::this_thread::sleep_until(released_ + LOCK_GAP);
    busy_since_ = std::chrono::steady_clock::now();
  }
  return lock_area(area);
}

void ExportGroup::let_go(AreaHandle& area) {
  unlock_area(area);
  released_ = std::chrono::steady_clock::now();
}

void ExportGroup::keep_texts(std::size_t end) {
  out_.cut(end);
}

void ExportGroup::error(const char* text) {
  out_.add(text);
  ++tally_.errors;
}

void ExportGroup::release_buffers(AreaHandle& area) {
  release_caches(area);
  text_ = ReplyText();
  run_.release();
  run_read_ = false;
  std::vector<uint8_t>().swap(bytes_);
  std::vector<JournalEntry>().swap(entries_);
  std::vector<MessagePtr>().swap(messages_);
}

void ExportGroup::reset() {
  replies_.clear();
  size_ = 0;
  written_ = 0;
  marked_ = 0;
  mark_result_ = StatusCode::ok;
  mark_gone_ = false;
  refused_at_ = 0;
}

}  // namespace tobrane
