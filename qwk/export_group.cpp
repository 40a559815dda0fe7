#include "qwk/export_group.h"

#include <new>

#include "qwk/due.h"

namespace tobrane {

namespace {

// Besides the session's bounds of a group (its replies and their bytes),
// the messages read under the lock, which bound how long another program waits.
constexpr uint32_t GROUP_MAX_LOOKED_AT = 16384;

}  // namespace

Outcome ExportGroup::run(const AreaEntry& entry, AreaHandle& area, ReplyFile& reply, uint32_t first, uint32_t count,
                         uint64_t* next, AreaScan& scan) {
  reply_ = &reply;
  *next = first;
  if (lock_area(area) != LOCK_HELD) {
    // Another program keeps the area (or it cannot be changed): its other
    // messages stay as they are, reported once.
    write_count(err_, static_cast<int>(first));
    std::fputs("Error: Can't mark message\n", err_);
    ++tally_.errors;
    scan.ended = true;
    pacer_.tick();
    return Outcome::go_on;
  }
  replies_.clear();
  bytes_.clear();
  texts_.clear();
  uint64_t number = first;
  for (uint32_t looked_at = 0; number <= count;) {
    select(entry, area, static_cast<uint32_t>(number), scan);
    ++number;
    if (replies_.size() >= bounds_.max_messages || bytes_.size() >= bounds_.max_bytes ||
        ++looked_at >= GROUP_MAX_LOOKED_AT) {
      break;
    }
  }
  *next = number;
  // Nothing is synced while the lock is held: it goes while the replies
  // reach the disk, and is taken again for the marks.
  unlock_area(area);
  Outcome outcome = Outcome::go_on;
  if (replies_.empty()) {
    write_texts(texts_.size());
  } else if ((outcome = write_to_disk(entry)) == Outcome::go_on) {
    mark_all(area);
    outcome = finish(area, scan, next);
  }
  for (Reply& r : replies_) close_message(r.message);
  replies_.clear();
  pacer_.tick();
  return outcome;
}

// A message read under the lock: its count goes to the group's texts, and
// when it is due its reply joins the group.
void ExportGroup::select(const AreaEntry& entry, AreaHandle& area, uint32_t number, AreaScan& scan) {
  const std::size_t count_at = texts_.size();
  char count[COUNT_TEXT_SIZE];
  texts_.append(count, format_count(static_cast<int>(number), count));

  MessagePtr message = open_message(area, OPEN_READ_WRITE, number);
  if (!message) return error("Error: Can't open message\n");
  MessageHeader header;
  if (read_message(*message, &header, 0, 0, nullptr, 0, nullptr) < 0) {
    scan.left_behind = true;
    return error("Error: Can't read message\n");
  }
  if (!is_due(header.attr)) return;
  switch (text_.prepare(*message)) {
    case TextResult::ready:
      break;
    case TextResult::unreadable:
      scan.left_behind = true;
      return error("Error: Can't read message\n");
    case TextResult::too_long:
      return error("Error: Message too long to export\n");
  }
  if (!add_reply(entry, std::move(message), header, number, count_at)) {
    scan.left_behind = true;
    error("Error: Can't read message\n");
  }
}

// The prepared reply, behind the group's others; false when memory for it
// cannot be had.
bool ExportGroup::add_reply(const AreaEntry& entry, MessagePtr message, const MessageHeader& header,
                            uint32_t number, std::size_t count_at) {
  ++tally_.exported;
  const QwkHeader block = text_.header_block(entry, header, reply_->next_logical_number());
  Reply reply;
  reply.umsgid = get_umsgid(*message);
  reply.number = number;
  reply.count_at = count_at;
  reply.at = bytes_.size();
  reply.size = QWK_BLOCK_SIZE + text_.body_size();
  reply.text_end = texts_.size();
  try {
    bytes_.insert(bytes_.end(), block.block.begin(), block.block.end());
    bytes_.insert(bytes_.end(), text_.body(), text_.body() + text_.body_size());
    reply.message = std::move(message);
    replies_.push_back(std::move(reply));
  } catch (const std::bad_alloc&) {
    bytes_.resize(reply.at);
    --tally_.exported;
    reply_->take_back_logical_number();
    return false;
  }
  return true;
}

// Steps 1 to 3, without the area's lock.
Outcome ExportGroup::write_to_disk(const AreaEntry& entry) {
  ReplyJournal& journal = reply_->journal();
  File& file = reply_->file();
  if (!reply_->make_ready(entry.packet_id) || !reply_->identity(entry.packet_id)) return write_failed(0);

  // 1. The journal names the group's messages and the reply file.
  const uint64_t base = reply_->end();
  JournalGroup record;
  record.area_path = entry.path;
  record.base = base;
  record.reply = reply_->identity(entry.packet_id);
  for (const Reply& r : replies_) {
    record.entries.push_back(JournalEntry{r.umsgid, static_cast<uint32_t>(r.size), 0});
  }
  if (!journal.write_group(record).ok()) return write_failed(0);

  // 2. The replies in one write; when it fails (a full disk), one by one,
  // so that those that fit go out.
  std::size_t written = replies_.size();
  if (!file.write_at(base, bytes_.data(), bytes_.size()).ok()) {
    reply_->cut_to(base);
    for (written = 0; written < replies_.size(); ++written) {
      const Reply& r = replies_[written];
      if (!file.write_at(base + r.at, bytes_.data() + r.at, r.size).ok()) break;
    }
    // Should the cut fail too, the journal has the rest taken out next time.
    if (!reply_->cut_to(base + offset_of(written))) return write_failed(written);
  }

  // 3. On the disk, and the journal says so.
  if (!file.sync().ok() || !journal.begin_marking().ok()) {
    reply_->cut_to(base);
    return write_failed(0);
  }
  base_ = base;
  written_ = written;
  reply_->grow_to(base + offset_of(written));
  return Outcome::go_on;
}

// 4. Under the area's lock, taken again: each mark recorded before it is
// made, so that a kill leaves no mark of ours unrecorded. A message that
// another program marked or changed since it was selected is not marked.
// The first mark that is not made ends the marking.
void ExportGroup::mark_all(AreaHandle& area) {
  marked_ = 0;
  mark_result_ = lock_area(area) == LOCK_HELD ? MARK_DONE : MARK_FAILED;
  if (mark_result_ != MARK_DONE) return;
  ReplyJournal& journal = reply_->journal();
  for (; marked_ < written_; ++marked_) {
    mark_result_ = journal.record_mark(static_cast<uint32_t>(marked_)).ok() ? mark_exported(*replies_[marked_].message)
                                                                             : MARK_FAILED;
    if (mark_result_ != MARK_DONE) break;
  }
  unlock_area(area);
}

// After the area's lock is let go, as nobody needs it for this: the replies
// that were not marked leave the file in one cut, the marks reach the disk
// (step 4), then the journal forgets the group (step 5) and its texts are
// written. Should a cut or a sync fail, the journal stays for the next run.
Outcome ExportGroup::finish(AreaHandle& area, AreaScan& scan, uint64_t* next) {
  const std::size_t left = replies_.size() - marked_;
  if (left > 0 && (!reply_->cut_to(base_ + offset_of(marked_)) || !reply_->file().sync().ok())) {
    return write_failed(marked_);
  }
  if ((marked_ > 0 && sync_area(area) != 0) || !reply_->journal().clear().ok()) return write_failed(marked_);
  if (written_ < replies_.size()) return write_failed(marked_);
  if (left == 0) {
    write_texts(texts_.size());
  } else {
    take_back(marked_, scan, next);
  }
  return Outcome::go_on;
}

// The replies from reply from on were taken out again, and are not counted.
// When a mark failed (or the lock could not be had again), the area ends
// here for this run, reported once, its mark staying, so that the next run
// exports them. When the message was marked by another program meanwhile,
// the scan goes on from it and decides afresh.
void ExportGroup::take_back(std::size_t from, AreaScan& scan, uint64_t* next) {
  for (std::size_t i = from; i < replies_.size(); ++i) {
    --tally_.exported;
    reply_->take_back_logical_number();
  }
  if (mark_result_ == MARK_NOT_SELECTED) {
    write_texts(replies_[from].count_at);
    *next = replies_[from].number;
    return;
  }
  write_texts(replies_[from].text_end);
  std::fputs("Error: Can't mark message\n", err_);
  ++tally_.errors;
  scan.left_behind = true;
  scan.ended = true;
}

// The group's replies from reply on did not reach the file (or cannot be
// known to): the texts up to that reply's count, and the run ends. Its
// message and those behind it stay unmarked; the area's mark stays.
Outcome ExportGroup::write_failed(std::size_t reply) {
  write_texts(reply < replies_.size() ? replies_[reply].text_end : texts_.size());
  std::fprintf(err_, "Fatal Error: Can't write %s\n", reply_->name().c_str());
  return Outcome::fatal;
}

// Where reply starts in the group's bytes; the group's size past its end.
std::size_t ExportGroup::offset_of(std::size_t reply) const {
  return reply < replies_.size() ? replies_[reply].at : bytes_.size();
}

void ExportGroup::write_texts(std::size_t end) {
  if (end > 0) std::fwrite(texts_.data(), 1, end, err_);
}

void ExportGroup::error(const char* text) {
  texts_ += text;
  ++tally_.errors;
}

}  // namespace tobrane
