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
// span; further apart, each is read alone.
constexpr uint32_t MARK_SPAN_GAP = 8;
constexpr std::size_t PIECE_MAX_BYTES = 512 * 1024;
constexpr uint32_t PIECE_MAX_LOOKED_AT = 16384;
// A piece's bytes are had at once for its bound and a reply of up to this
// size behind it; a larger reply grows them to what it needs, not to twice.
constexpr std::size_t PIECE_ROOM_BEYOND = 128 * 1024;
// The journal keeps a run's finished transactions up to this size, then starts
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

PieceAdded ExportGroup::add(const AreaEntry& entry, AreaHandle& area, ReplyFile& reply, uint32_t first,
                            uint32_t count) {
  TOBRANE_CHECK(phase_ != GroupPhase::marking && (phase_ == GroupPhase::empty || reply_ == &reply));
  reply_ = &reply;
  if (take_lock(area) != StatusCode::ok) {
    // Another program keeps the area (or it cannot be changed): its other
    // messages stay as they are, reported once.
    if (pending()) {
      lock_refused_for_ = first;
    } else {
      out_.add_count(static_cast<int>(first));
      out_.add("Error: Can't mark message\n");
      ++tally_.errors;
      pacer_.tick();
    }
    return {Outcome::go_on, first, ScanEnd::stopped};
  }
  const std::size_t from = replies_.size();
  bytes_.clear();
  entries_.clear();
  span_.forget();  // what is read under this lock is read afresh
  ScanEnd end = ScanEnd::whole;
  uint64_t number = first;
  for (uint32_t looked_at = 0; number <= count;) {
    end = worse(end, select(entry, area, static_cast<uint32_t>(number), count));
    ++number;
    if (replies_.size() - from >= PIECE_MAX_REPLIES || bytes_.size() >= PIECE_MAX_BYTES ||
        ++looked_at >= PIECE_MAX_LOOKED_AT) {
      break;
    }
  }
  // Nothing is synced while the lock is held.
  let_go(area);
  Outcome outcome = Outcome::go_on;
  if (replies_.size() > from) {
    move_to(GROUP_MOVES, phase_, GroupPhase::holding);
    in_file_ = write_piece(entry, from);
    // What reached the file is marked before the run ends.
    if (in_file_ < replies_.size()) outcome = Outcome::stop;
  }
  check_counts();
  pacer_.tick();
  return {outcome, number, end};
}

// A message read under the lock, from the piece's span of messages: its
// count goes to the group's texts, and when it is due its reply joins the
// group.
ScanEnd ExportGroup::select(const AreaEntry& entry, AreaHandle& area, uint32_t number, uint32_t count) {
  const std::size_t count_at = out_.size();
  out_.add_count(static_cast<int>(number));

  if (!span_.holds(number) && read_span(area, number, count, SPAN_TEXTS, &span_) != StatusCode::ok) {
    error("Error: Can't open message\n");
    return ScanEnd::whole;
  }
  if (const StatusCode status = span_.status(number); status != StatusCode::ok) {
    error(unread_error(status));
    return unread_end(status);
  }
  if (!is_due(span_.attributes(number))) return ScanEnd::whole;
  switch (prepare_text(area, number)) {
    case TextResult::ready:
      break;
    case TextResult::unreadable:
      error("Error: Can't read message\n");
      return ScanEnd::left_behind;
    case TextResult::too_long:
      error("Error: Message too long to export\n");
      return ScanEnd::whole;
  }
  MessageHeader header;
  span_.header(number, &header);
  if (!add_reply(entry, span_.umsgid(number), header, number, count_at)) {
    error("Error: Can't read message\n");
    return ScanEnd::left_behind;
  }
  return ScanEnd::whole;
}

// The reply's body from the text the span holds, or else read on its own (a
// text longer than a span reads, or lying past its end).
TextResult ExportGroup::prepare_text(AreaHandle& area, uint32_t number) {
  uint32_t length = 0;
  if (const char* text = span_.text(number, &length)) return text_.prepare(text, length);
  MessagePtr message = open_span_message(area, span_, number);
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
// lock and without a sync. Gives how many of the group's replies are in the
// file now: all of them, or where a write failed (failed_file_ names the
// file it failed in).
std::size_t ExportGroup::write_piece(const AreaEntry& entry, std::size_t from) {
  if (!name_piece(entry, from)) return from;
  reply_->add_to_transaction(base_ + size_, static_cast<uint32_t>(entries_.size()));
  return write_replies(from);
}

// 1. (and the journal's part of 2.) The journal names the piece's messages;
// for the group's first piece, behind the names of the transaction's
// earlier areas or in the record that starts the transaction.
bool ExportGroup::name_piece(const AreaEntry& entry, std::size_t from) {
  ReplyJournal& journal = reply_->journal();
  failed_file_ = ReplyJournal::name_for(reply_->name());
  if (from > 0) return journal.add_entries(entries_.data(), entries_.size()).ok();
  const bool made_ready = reply_->make_ready(entry.packet_id).ok();
  const std::optional<ReplyIdentity> identity = made_ready ? reply_->identity(entry.packet_id) : std::nullopt;
  const bool ready = made_ready && identity;
  base_ = reply_->pending_end();
  if (!ready) {
    failed_file_ = reply_->name();
    return false;
  }
  if (reply_->phase() == ReplyPhase::writing) {
    // Behind the transaction's earlier areas: the journal names this one.
    first_entry_ = reply_->transaction_entries();
    return journal.add_area(entry.path).ok() && journal.add_entries(entries_.data(), entries_.size()).ok();
  }
  // The journal names the reply file, where the transaction starts, and the
  // piece's messages.
  first_entry_ = 0;
  JournalTransaction record;
  record.areas = {entry.path};
  record.base = base_;
  record.reply = *identity;
  record.reply.head = checksum(bytes_.data(), QWK_BLOCK_SIZE);
  record.entries = entries_;
  // Behind a finished transaction the record needs no sync: until it is on
  // the disk, that one's record keeps the replies behind its own out.
  const bool first = journal.is_clear() || journal.size() >= JOURNAL_MAX_KEPT;
  if ((first && !journal.clear().ok()) || !journal.write_group(record, first).ok()) return false;
  reply_->begin_transaction();
  return true;
}

// 2. The replies in one write; when it fails (a full disk), one by one, so
// that those that fit go out.
std::size_t ExportGroup::write_replies(std::size_t from) {
  File& file = reply_->file();
  failed_file_ = reply_->name();
  const uint64_t start = base_ + replies_[from].at;
  if (file.write_at(start, bytes_.data(), bytes_.size()).ok()) return replies_.size();
  reply_->cut_to(start);
  std::size_t written = from;
  for (; written < replies_.size(); ++written) {
    const Reply& r = replies_[written];
    if (!file.write_at(base_ + r.at, bytes_.data() + (base_ + r.at - start), r.size).ok()) break;
  }
  // Should the cut fail too, the journal has the rest taken out next time.
  if (!reply_->cut_to(base_ + offset_of(written)).ok()) written = from;
  reply_->written_to(first_entry_ + static_cast<uint32_t>(written));
  return written;
}

// Step 4 and what follows it.
GroupMarked ExportGroup::mark(const AreaEntry& entry, AreaHandle& area) {
  // A group none of whose replies reached the file may be in no transaction.
  TOBRANE_CHECK(reply_->phase() == ReplyPhase::marking || in_file_ == 0);
  move_to(GROUP_MOVES, phase_, GroupPhase::marking);
  if (in_file_ > 0) reply_->grow_to(base_ + offset_of(in_file_));
  const MarksMade marks = mark_all(area);
  span_.release();
  const GroupMarked marked = finish(entry, area, marks);
  reset();
  // The area may wait again behind the transaction's others.
  release_caches(area);
  return marked;
}

Outcome ExportGroup::abandon(const std::string& file) {
  reply_->cut_to(base_);
  const Outcome outcome = write_failed(0, file);
  reset();
  return outcome;
}

void ExportGroup::take_out() {
  if (reply_ != nullptr && base_ < reply_->pending_end()) reply_->cut_to(base_);
  uncount(0);
  reset();
}

// 4. Under the area's lock, taken again for each piece: each mark recorded
// before it is made, so that a kill leaves no mark of ours unrecorded. A
// message that another program marked, changed or deleted since it was
// selected is not marked (a number keeps meaning the message it meant when
// it was read, and opens no more once that message is gone). The first mark
// that is not made ends the marking.
ExportGroup::MarksMade ExportGroup::mark_all(AreaHandle& area) {
  TOBRANE_CHECK(phase_ == GroupPhase::marking);
  MarksMade made;
  while (made.marked < in_file_ && made.stop == MarkStop::none) {
    if (take_lock(area) != StatusCode::ok) return {made.marked, MarkStop::failed};
    // The piece's messages are all opened before the first mark, which
    // reads them in few reads, then marked.
    const std::size_t end = std::min(in_file_, made.marked + MARK_PIECE_MAX);
    messages_.clear();
    span_.forget();  // what is read under this lock is read afresh
    for (std::size_t i = made.marked; i < end; ++i) messages_.push_back(open_reply(area, i, end));
    for (std::size_t i = 0; made.marked < end && made.stop == MarkStop::none; ++i) {
      StatusCode marked = StatusCode::not_found;
      if (!messages_[i]) {
        made.stop = MarkStop::gone;
      } else if (!reply_->journal().record_mark(first_entry_ + static_cast<uint32_t>(made.marked)).ok()) {
        made.stop = MarkStop::failed;
      } else if ((marked = mark_exported(*messages_[i])) == StatusCode::ok) {
        ++made.marked;
      } else {
        made.stop = marked == StatusCode::not_selected ? MarkStop::not_due : MarkStop::failed;
      }
    }
    for (MessagePtr& message : messages_) {
      if (message) close_message(message);
    }
    let_go(area);
  }
  TOBRANE_CHECK(made.marked <= in_file_);
  return made;
}

// Reply i's message, found by its UMSGID when its number no longer opens
// it: the area let go of its numbers' cache while it waited, and another
// program's change may have moved them since. Null when it is gone.
MessagePtr ExportGroup::open_reply(AreaHandle& area, std::size_t i, std::size_t end) {
  Reply& reply = replies_[i];
  MessagePtr message = open_in_span(area, i, end);
  if (message && get_umsgid(*message) == reply.umsgid) return message;
  const uint32_t number = find_message(area, reply.umsgid);
  if (number == 0) return nullptr;
  message = open_message(area, OPEN_READ_WRITE, number);
  if (!message || get_umsgid(*message) != reply.umsgid) return nullptr;
  reply.number = number;
  return message;
}

// Reply i's message by its number, from a span read under the lock held
// now. The span reaches to the replies of the piece (up to end) whose
// numbers follow close behind, as a scan of every message finds them, and
// reads no more where they lie far apart.
MessagePtr ExportGroup::open_in_span(AreaHandle& area, std::size_t i, std::size_t end) {
  const uint32_t number = replies_[i].number;
  if (!span_.holds(number)) {
    uint32_t last = number;
    for (std::size_t k = i + 1; k < end && replies_[k].number > last && replies_[k].number - last <= MARK_SPAN_GAP;
         ++k) {
      last = replies_[k].number;
    }
    if (read_span(area, number, last, SPAN_HEADERS, &span_) != StatusCode::ok) return nullptr;
  }
  return open_span_message(area, span_, number);
}

// After the area's lock is let go, as nobody needs it for this: the replies
// that were not marked leave the file in one cut (synced by the transaction
// before its journal is cleared), the marks reach the disk (step 4) and the
// group's texts are kept. Should a cut or a sync fail, the journal stays for
// the next run.
GroupMarked ExportGroup::finish(const AreaEntry& entry, AreaHandle& area, const MarksMade& marks) {
  const std::size_t left = replies_.size() - marks.marked;
  const auto failed = [&](const std::string& file) {
    return GroupMarked{write_failed(marks.marked, file), ScanEnd::whole, std::nullopt};
  };
  // The journal stops claiming the replies before they leave the file.
  if (left > 0 && !reply_->journal().take_back(first_entry_ + static_cast<uint32_t>(marks.marked)).ok()) {
    return failed(ReplyJournal::name_for(reply_->name()));
  }
  if (left > 0 && !reply_->cut_to(base_ + offset_of(marks.marked)).ok()) return failed(reply_->name());
  // The area's mark records reach the disk before its marks are made to.
  if (marks.marked > 0 &&
      !reply_->journal().end_area_marks(first_entry_ + static_cast<uint32_t>(replies_.size())).ok()) {
    return failed(ReplyJournal::name_for(reply_->name()));
  }
  if (marks.marked > 0 && sync_area(area) != StatusCode::ok) return failed(entry.path + ".sqd");
  if (in_file_ < replies_.size()) return failed(failed_file_);
  GroupMarked marked;
  if (left > 0) marked = take_back(marks);
  if (lock_refused_for_ && !(left > 0 && marks.stop == MarkStop::failed)) {
    out_.add_count(static_cast<int>(*lock_refused_for_));
    out_.add("Error: Can't mark message\n");
    ++tally_.errors;
  }
  return marked;
}

// The replies from the first not marked on were taken out again, and are
// not counted. When a mark failed (or the lock could not be had again), the
// area ends here for this run, reported once, its mark staying, so that the
// next run exports them. When the message was marked by another program
// meanwhile, the scan goes on from it and decides afresh; when it is gone,
// after it.
GroupMarked ExportGroup::take_back(const MarksMade& marks) {
  const Reply& first = replies_[marks.marked];
  uncount(marks.marked);
  switch (marks.stop) {
    case MarkStop::not_due:
      cut_texts_to(first.count_at);
      return {Outcome::go_on, ScanEnd::whole, first.number};
    case MarkStop::gone:
      // Passed over as a message that is not due; should it be there after
      // all (a read that failed), the area's mark stays for the next run.
      cut_texts_to(first.text_end);
      return {Outcome::go_on, ScanEnd::left_behind, uint64_t{first.number} + 1};
    case MarkStop::none:
    case MarkStop::failed:
      break;
  }
  cut_texts_to(first.text_end);
  out_.add("Error: Can't mark message\n");
  ++tally_.errors;
  return {Outcome::go_on, ScanEnd::stopped, uint64_t{first.number} + 1};
}

// The group's replies from reply on did not reach the file (or cannot be
// known to), or file could not be written: the texts up to that reply's
// count, and the run ends. Its message and those behind it stay unmarked;
// the area's mark stays.
Outcome ExportGroup::write_failed(std::size_t reply, const std::string& file) {
  if (reply < replies_.size()) cut_texts_to(replies_[reply].text_end);
  out_.add("Fatal Error: Can't write " + file + "\n");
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

void ExportGroup::cut_texts_to(std::size_t end) { out_.cut(end); }

void ExportGroup::error(const char* text) {
  out_.add(text);
  ++tally_.errors;
}

// The replies from reply from on are not exported after all.
void ExportGroup::uncount(std::size_t from) {
  for (std::size_t i = from; i < replies_.size(); ++i) {
    --tally_.exported;
    reply_->take_back_logical_number();
  }
}

void ExportGroup::release_buffers(AreaHandle& area) {
  release_caches(area);
  text_ = ReplyText();
  span_.release();
  std::vector<uint8_t>().swap(bytes_);
  std::vector<JournalEntry>().swap(entries_);
  std::vector<MessagePtr>().swap(messages_);
}

void ExportGroup::reset() {
  if (phase_ != GroupPhase::empty) move_to(GROUP_MOVES, phase_, GroupPhase::empty);
  replies_.clear();
  size_ = 0;
  in_file_ = 0;
  lock_refused_for_.reset();
}

// Marked never exceeds written (mark_all), which never exceeds selected; the
// group holds replies exactly while it is not empty.
void ExportGroup::check_counts() const {
  TOBRANE_CHECK(in_file_ <= replies_.size());
  TOBRANE_CHECK(replies_.empty() == (phase_ == GroupPhase::empty));
  TOBRANE_CHECK(replies_.empty() || offset_of(replies_.size() - 1) + replies_.back().size == size_);
}

}  // namespace tobrane
