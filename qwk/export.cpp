// The OUT command. Each configured area is scanned from its high-water mark to
// its last message; every message entered here that is neither sent nor
// scanned goes into the reply file and is then marked sent and scanned, and
// the area's mark moves to its message count.
//
// A reply must never be lost nor sent twice. A run holds the reply file's lock
// from its first reply to its end, so that no other OUT writes the same file.
// Messages go out in groups, per area under one hold of the area's lock: the
// journal beside the reply names the group's messages by identity before
// their replies are written, the replies reach the disk before the marks, and
// the marks before the journal is cleared (qwk/reply_journal.h). A run that
// finds a journal settles it before anything else. When a write fails, the
// file is cut back to the end of its last whole message, so that it holds
// exactly the messages that were marked, and the run ends. A reply file left
// by an earlier run is added to, never replaced.
#include "qwk/export.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/little_endian.h"
#include "common/version.h"
#include "msgbase/file.h"
#include "msgbase/msgapi.h"
#include "msgbase/session.h"
#include "qwk/console.h"
#include "qwk/dates.h"
#include "qwk/fields.h"
#include "qwk/layout.h"
#include "qwk/reply_journal.h"

namespace tobrane {

namespace {

constexpr int EXPORT_OK = 0;
constexpr int EXPORT_SOME_ERRORS = 1;
constexpr int EXPORT_FATAL = 2;

// Appended to every exported text; copied with its NUL, 32 bytes.
constexpr char TEAR_LINE[] = "\r___\r * Tobrane " TOBRANE_RELEASE "/MSGAPI32\r";
constexpr std::size_t TEAR_LINE_LENGTH = sizeof(TEAR_LINE) - 1;
static_assert(TEAR_LINE_LENGTH == 31);

// The trailers cut off a text before the tear line is added, in the order
// they are looked for; only the first one found is cut.
constexpr std::string_view TEAR_LINE_START = "\r--- ";
constexpr std::string_view ORIGIN_LINE_START = "\r * Origin:";

constexpr std::size_t PACKET_ID_LENGTH = 8;
// The largest count the six-digit `blocks` field can hold.
constexpr std::size_t MAX_MESSAGE_BLOCKS = 999999;

// Bounds of a group, whichever comes first: replies, their bytes, and the
// messages read under the lock, which bound how long another program waits.
constexpr std::size_t GROUP_MAX_REPLIES = 512;
constexpr std::size_t GROUP_MAX_BYTES = 1024 * 1024;
constexpr uint32_t GROUP_MAX_LOOKED_AT = 16384;

bool is_selected(uint32_t attr) {
  return (attr & ATTR_LOCAL) != 0 && (attr & (ATTR_SENT | ATTR_SCANNED)) == 0;
}

// A header text up to its NUL; a text that fills its field has none.
template <std::size_t N>
std::string_view header_text(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// The packet id, left-aligned in a block of blanks: the reply file's first block.
QwkBlock packet_id_block(const std::string& packet_id) {
  QwkBlock block;
  block.fill(QWK_BLANK);
  const std::size_t length = std::min(packet_id.size(), PACKET_ID_LENGTH);
  std::memcpy(block.data(), packet_id.data(), length);
  return block;
}

// The `blocks` field of a header block as we write it (left-aligned digits,
// then blanks); 0 when it is not such a number.
std::size_t header_blocks(const QwkBlock& header) {
  std::size_t blocks = 0;
  std::size_t at = qwk_field::BLOCKS.offset;
  const std::size_t end = at + qwk_field::BLOCKS.width;
  for (; at < end && header[at] >= '0' && header[at] <= '9'; ++at) blocks = blocks * 10 + (header[at] - '0');
  if (at == qwk_field::BLOCKS.offset) return 0;
  for (; at < end; ++at) {
    if (header[at] != QWK_BLANK) return 0;
  }
  return blocks;
}

// The reply file, taken for this run: locked against every other OUT, its
// journal settled, then added to. Every write goes to the file at once, at an
// explicit offset, so that what a failed or interrupted run leaves is whole
// messages, maybe followed by the replies its journal names.
class ReplyFile {
 public:
  ReplyFile() = default;
  ~ReplyFile() { release(); }
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;

  const std::string& name() const { return name_; }
  ReplyJournal& journal() { return journal_; }
  File& file() { return file_; }
  uint64_t end() const { return whole_end_; }
  bool prepared() const { return prepared_; }

  // Opens the file named after packet_id (made when missing; always a file of
  // the current directory, never one a symbolic link leads to) and takes its
  // lock, waiting for another OUT as for an area's lock, then opens its
  // journal. False when either cannot be had.
  bool take(const std::string& packet_id, FileEnv* env) {
    name_ = reply_name(packet_id);
    // A file removed or replaced while we waited for its lock is not the one
    // another run will lock: open what the name holds now and lock again.
    for (int attempt = 0;; ++attempt) {
      file_.close();
      if (!File::open(name_, File::Mode::create_or_open_no_follow, &file_, nullptr, env).ok()) return false;
      if (!file_.lock_first_byte().ok()) {
        file_.close();
        return false;
      }
      if (file_.still_at(name_)) break;
      if (attempt == 3) {
        file_.close();
        return false;
      }
    }
    uint64_t size = 1;
    made_empty_ = file_.size(&size).ok() && size == 0;
    if (!journal_.open(ReplyJournal::name_for(name_), env).ok()) {
      release();
      return false;
    }
    return true;
  }

  // Reads the file as this run finds it, once its journal is settled. A reply
  // file that is already there holds replies of an earlier run that were
  // marked sent but may not have left yet: the new ones go behind them rather
  // than replace them. A torn last message is cut off. False when the file
  // does not read as a reply file of this packet id (there is no safe place
  // to write).
  bool prepare(const std::string& packet_id) {
    uint64_t size = 0;
    if (!file_.size(&size).ok()) return false;
    whole_end_ = 0;
    if (size > 0 && !read_existing(packet_id, size)) return false;
    if (size > whole_end_ && !file_.truncate(whole_end_).ok()) return false;
    prepared_ = true;
    return true;
  }

  // Whether the file still needs its packet id block (it was empty).
  bool needs_packet_id_block() const { return whole_end_ == 0; }

  // False when the block did not all reach the file.
  bool write_packet_id_block(const std::string& packet_id) {
    const QwkBlock block = packet_id_block(packet_id);
    if (!file_.write_at(0, block.data(), block.size()).ok()) return false;
    whole_end_ = QWK_BLOCK_SIZE;
    return true;
  }

  Status sync_names() { return sync_folder_of(name_); }

  // Replies written at the end and on the disk: they are the file's now.
  void grow_to(uint64_t end) { whole_end_ = end; }

  // Back to end, cutting off what lies behind it; false when the cut failed.
  bool cut_to(uint64_t end) {
    if (!file_.truncate(end).ok()) return false;
    whole_end_ = end;
    return true;
  }

  // Leaves the file: a clear journal is removed, and so is a reply file this
  // run made and left empty; then the lock goes with the file.
  void release() {
    if (!file_.is_open()) return;
    journal_.close_and_remove();
    uint64_t size = 1;
    if (made_empty_ && file_.size(&size).ok() && size == 0) remove_file(name_);
    file_.close();
  }

  static std::string reply_name(const std::string& packet_id) {
    return packet_id.substr(0, PACKET_ID_LENGTH) + ".MSG";
  }

 private:
  // Walks an existing file: the packet id block, then messages whose header
  // block is sound, to whole_end_, the end of the last whole one. Behind it
  // may lie only what an interrupted write leaves: less than a block, or a
  // message whose blocks did not all arrive (the packet id block itself may
  // be such a part). Anything else is no reply file of ours and is not
  // touched.
  bool read_existing(const std::string& packet_id, uint64_t size) {
    const QwkBlock id_block = packet_id_block(packet_id);
    QwkBlock block;
    const std::size_t start = std::min<uint64_t>(size, QWK_BLOCK_SIZE);
    if (!file_.read_exact(0, block.data(), start).ok() || std::memcmp(block.data(), id_block.data(), start) != 0) {
      return false;
    }
    // Part of the packet id block only: the run that wrote it was interrupted.
    if (start < QWK_BLOCK_SIZE) return true;
    uint64_t at = QWK_BLOCK_SIZE;
    while (size - at >= QWK_BLOCK_SIZE) {
      if (!file_.read_exact(at, block.data(), block.size()).ok()) return false;
      const std::size_t blocks = header_blocks(block);
      if (blocks < 2) return false;
      if (blocks * QWK_BLOCK_SIZE > size - at) break;
      at += blocks * QWK_BLOCK_SIZE;
    }
    whole_end_ = at;
    return true;
  }

  File file_;
  ReplyJournal journal_;
  std::string name_;
  uint64_t whole_end_ = 0;  // the end of the last whole message
  bool prepared_ = false;
  bool made_empty_ = false;  // the file was empty (or made) when taken
};

constexpr uint32_t EXPORTED = ATTR_SENT | ATTR_SCANNED;

// One reply of the journal's group, as this run finds it.
struct InFlight {
  JournalEntry entry;
  uint64_t offset = 0;
  bool whole = false;
  std::vector<uint8_t> bytes;  // its bytes, when whole
  MessagePtr message;          // open under the area's lock; null when the message is gone
  bool due = false;            // still local, unsent and unscanned
  bool keep = false;
};

// Settles the group an interrupted run left in flight, before this run adds
// anything. Under the area's lock: a whole reply whose message is still due is
// kept and its message marked; a reply whose message another program marked
// or deleted meanwhile, and a torn reply, leave the file (the group is its
// tail: the replies kept behind such a one move down); then the journal is
// cleared. Once the journal says marking began, a marked message is taken as
// marked by us and its reply stays. False when it cannot be settled now
// (the area cannot be opened or locked, a write fails): the journal stays for
// the next run.
bool settle(Session& session, ReplyFile& reply) {
  ReplyJournal& journal = reply.journal();
  JournalGroup group;
  bool found = false;
  if (!journal.read(&group, &found).ok()) return false;
  if (!found) return journal.clear().ok();

  // Without its area (gone, or kept locked by another program) nothing can
  // be marked: before marking began, every reply then leaves, its message
  // still due; after, the journal waits for the next run.
  AreaPtr area = open_area(session, group.area_path.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  if (area && lock_area(*area) != LOCK_HELD) close_area(area);
  if (!area && group.marking) return false;
  File& file = reply.file();
  uint64_t size = 0;
  if (!file.size(&size).ok()) return false;

  std::vector<InFlight> replies(group.entries.size());
  uint64_t offset = group.base;
  bool torn = false;  // nothing behind a torn reply is taken as whole
  for (std::size_t i = 0; i < replies.size(); ++i) {
    InFlight& r = replies[i];
    r.entry = group.entries[i];
    r.offset = offset;
    offset += r.entry.length;
    if (!torn && r.offset + r.entry.length <= size) {
      r.bytes.resize(r.entry.length);
      r.whole = file.read_exact(r.offset, r.bytes.data(), r.bytes.size()).ok() &&
                crc32(r.bytes.data(), r.bytes.size()) == r.entry.crc;
    }
    torn = torn || !r.whole;
    const uint32_t number = area ? find_message(*area, r.entry.umsgid) : 0;
    if (number != 0) r.message = open_message(*area, OPEN_READ_WRITE, number);
    MessageHeader header;
    if (r.message && read_message(*r.message, &header, 0, 0, nullptr, 0, nullptr) < 0) return false;
    r.due = r.message && is_selected(header.attr);
    r.keep = r.whole && (group.marking || r.due);
  }

  // The kept replies, back to back from the first one that leaves.
  std::size_t first_gone = 0;
  while (first_gone < replies.size() && replies[first_gone].keep) ++first_gone;
  uint64_t end = first_gone < replies.size() ? replies[first_gone].offset : offset;
  bool moved = false;
  std::vector<uint8_t> tail;
  for (std::size_t i = first_gone; i < replies.size(); ++i) {
    if (!replies[i].keep) continue;
    tail.insert(tail.end(), replies[i].bytes.begin(), replies[i].bytes.end());
    moved = true;
  }
  if (moved) {
    // Before marking began only: a reply that moves is described where it
    // goes before it moves, so that a kill meanwhile leaves it torn, and so
    // taken out, with its message still due.
    JournalGroup kept{group.area_path, group.base, {}, false};
    for (const InFlight& r : replies) {
      if (r.keep) kept.entries.push_back(r.entry);
    }
    if (!journal.write_group(kept).ok() || !file.write_at(end, tail.data(), tail.size()).ok()) return false;
    group.marking = false;
    end += tail.size();
  }
  // Never longer: a file shorter than the group's start was cut by someone else.
  if (size > end && !reply.cut_to(end)) return false;
  if (!file.sync().ok()) return false;

  bool marks = false;
  for (InFlight& r : replies) {
    if (!r.keep || !r.due) continue;
    if (!marks && !group.marking && !journal.begin_marking().ok()) return false;
    marks = true;
    if (mark_message(*r.message, EXPORTED, ATTR_LOCAL, EXPORTED) != MARK_DONE) return false;
  }
  if (marks && sync_area(*area) != 0) return false;
  for (InFlight& r : replies) close_message(r.message);
  if (area) close_area(area);
  return journal.clear().ok();
}

enum class Outcome { go_on, fatal };
enum class TextResult { ready, unreadable, too_long };

// A reply of the group in hand: its message (open under the area's lock),
// where its bytes lie in the group, and where its console texts end.
struct GroupReply {
  MessagePtr message;
  uint32_t umsgid = 0;
  std::size_t at = 0;
  std::size_t size = 0;
  std::size_t text_end = 0;
};

class Exporter {
 public:
  explicit Exporter(Session& session) : session_(session) {}
  int run(const AreaList& areas);

 private:
  bool settle_left_journals(const AreaList& areas);
  ReplyFile* take_reply(const std::string& packet_id);
  Outcome export_area(const AreaEntry& entry);
  bool scan_message(AreaHandle& area, uint32_t number);
  Outcome export_group(const AreaEntry& entry, AreaHandle& area, uint32_t first, uint32_t count, uint64_t* next);
  void gather_message(const AreaEntry& entry, AreaHandle& area, uint32_t number);
  Outcome commit_group(const AreaEntry& entry, AreaHandle& area);
  Outcome finish_group(AreaHandle& area);
  Outcome group_write_failed(std::size_t reply);
  void take_out_of_group(std::size_t reply, int marked);
  TextResult prepare_text(MessageHandle& message);
  QwkHeader make_header_block(const AreaEntry& entry, const MessageHeader& header);
  void write_group_texts(std::size_t end);

  Session& session_;
  std::vector<std::unique_ptr<ReplyFile>> replies_;  // every reply file this run took
  ReplyFile* reply_ = nullptr;                        // the one this run writes
  bool names_synced_ = false;
  uint16_t export_count_ = 0;  // wraps from 65535 to 0, as the logical number does
  int32_t error_count_ = 0;
  // A message of this area that may be due to go out was not exported (it
  // could not be read, or went out of the reply again): the area keeps its
  // mark, so that the next run scans it again.
  bool left_behind_in_area_ = false;
  // The area's lock could not be had: the rest of it stays as it is.
  bool area_failed_ = false;
  std::vector<uint8_t> text_;  // the prepared body, text_blocks_ whole blocks
  std::size_t text_blocks_ = 0;
  // The group in hand: its replies' bytes back to back, and its console
  // texts, written once the group is done.
  std::vector<GroupReply> group_;
  std::vector<uint8_t> group_bytes_;
  std::string group_texts_;
  bool marks_to_sync_ = false;  // the group's marks are made, not yet synced
  ConsolePacer pacer_{stderr};
};

int Exporter::run(const AreaList& areas) {
  if (!settle_left_journals(areas)) return EXPORT_FATAL;
  for (const AreaEntry& entry : areas) {
    if (export_area(entry) == Outcome::fatal) return EXPORT_FATAL;
  }
  replies_.clear();
  std::fprintf(stderr, "\n\nMessages exported: %d, Errors: %d\n", static_cast<int>(export_count_), error_count_);
  return error_count_ != 0 ? EXPORT_SOME_ERRORS : EXPORT_OK;
}

// An interrupted run may have left replies in flight: they are settled before
// anything else, whichever reply file of the configuration they belong to.
bool Exporter::settle_left_journals(const AreaList& areas) {
  for (const AreaEntry& entry : areas) {
    const std::string name = ReplyFile::reply_name(entry.packet_id);
    File probe;
    if (File::open(ReplyJournal::name_for(name), File::Mode::read_only, &probe, nullptr, &session_.files).code() ==
        StatusCode::not_found) {
      continue;
    }
    probe.close();
    if (take_reply(entry.packet_id) == nullptr) {
      std::fprintf(stderr, "Fatal Error: Can't open %s\n", name.c_str());
      return false;
    }
  }
  return true;
}

// The reply file of packet_id, taken (locked, its journal settled) once per
// run; null when it cannot be had.
ReplyFile* Exporter::take_reply(const std::string& packet_id) {
  const std::string name = ReplyFile::reply_name(packet_id);
  for (const auto& reply : replies_) {
    if (reply->name() == name) return reply.get();
  }
  auto reply = std::make_unique<ReplyFile>();
  if (!reply->take(packet_id, &session_.files) || !settle(session_, *reply)) return nullptr;
  replies_.push_back(std::move(reply));
  return replies_.back().get();
}

Outcome Exporter::export_area(const AreaEntry& entry) {
  AreaPtr area = open_area(session_, entry.path.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  if (!area) {
    std::fprintf(stderr, "Error: Can't open area #%d\n", entry.number);
    ++error_count_;
    return Outcome::go_on;
  }
  const uint32_t count = area->message_count;
  if (count == 0) {
    std::fprintf(stderr, "Info: Area #%d is empty\n", entry.number);
    close_area(area);
    return Outcome::go_on;
  }
  const uint32_t mark = get_high_water(*area);
  if (mark == count) {
    std::fprintf(stderr, "Info: No Messages to process in Area #%d\n", entry.number);
    close_area(area);
    return Outcome::go_on;
  }

  // The message bearing the mark is read again; being marked, it is passed over.
  const uint32_t first = mark == 0 ? 1 : mark;
  left_behind_in_area_ = false;
  area_failed_ = false;
  std::fprintf(stderr, "Area #%d: %d-", entry.number, static_cast<int>(first));
  // 64-bit, so that a count of 4294967295 still ends the loop.
  for (uint64_t number = first; number <= count && !area_failed_;) {
    // Read without the lock until a message looks due; a group under the
    // lock starts there and decides afresh.
    if (!scan_message(*area, static_cast<uint32_t>(number))) {
      ++number;
      continue;
    }
    if (export_group(entry, *area, static_cast<uint32_t>(number), count, &number) == Outcome::fatal) {
      close_area(area);
      return Outcome::fatal;
    }
  }
  std::fputs("\n", stderr);
  if (!left_behind_in_area_ && !area_failed_) set_high_water(*area, count);
  close_area(area);
  return Outcome::go_on;
}

// A message read without the lock. True when it looks due to go out: then
// nothing is printed for it yet, as its group decides it.
bool Exporter::scan_message(AreaHandle& area, uint32_t number) {
  MessagePtr message = open_message(area, OPEN_READ_WRITE, number);
  MessageHeader header;
  const bool read = message && read_message(*message, &header, 0, 0, nullptr, 0, nullptr) >= 0;
  if (read && is_selected(header.attr)) return true;
  write_count(stderr, static_cast<int>(number));
  if (!message) {
    std::fputs("Error: Can't open message\n", stderr);
    ++error_count_;
  } else if (!read) {
    std::fputs("Error: Can't read message\n", stderr);
    ++error_count_;
    left_behind_in_area_ = true;
  }
  pacer_.tick();
  return false;
}

// One group, from message first on, under one hold of the area's lock: the
// headers are read afresh under it, so that what is selected is what is
// marked; the replies go into the reply file in one write and are marked,
// then the lock goes and the group's texts are written. *next is the message
// after the group.
Outcome Exporter::export_group(const AreaEntry& entry, AreaHandle& area, uint32_t first, uint32_t count,
                               uint64_t* next) {
  if (reply_ == nullptr) {
    ReplyFile* reply = take_reply(entry.packet_id);
    const std::string name = reply != nullptr ? reply->name() : ReplyFile::reply_name(entry.packet_id);
    if (reply == nullptr || (!reply->prepared() && !reply->prepare(entry.packet_id))) {
      write_count(stderr, static_cast<int>(first));
      std::fprintf(stderr, "Fatal Error: Can't open %s\n", name.c_str());
      return Outcome::fatal;
    }
    reply_ = reply;
  }

  if (lock_area(area) != LOCK_HELD) {
    // Another program keeps the area (or it cannot be changed): its other
    // messages stay as they are, reported once.
    write_count(stderr, static_cast<int>(first));
    std::fputs("Error: Can't mark message\n", stderr);
    ++error_count_;
    area_failed_ = true;
    pacer_.tick();
    return Outcome::go_on;
  }
  group_.clear();
  group_bytes_.clear();
  group_texts_.clear();
  uint64_t number = first;
  for (uint32_t looked_at = 0; number <= count;) {
    gather_message(entry, area, static_cast<uint32_t>(number));
    ++number;
    if (group_.size() >= GROUP_MAX_REPLIES || group_bytes_.size() >= GROUP_MAX_BYTES ||
        ++looked_at >= GROUP_MAX_LOOKED_AT) {
      break;
    }
  }
  *next = number;
  Outcome outcome = group_.empty() ? Outcome::go_on : commit_group(entry, area);
  group_.clear();
  unlock_area(area);
  if (outcome == Outcome::go_on) outcome = finish_group(area);
  pacer_.tick();
  return outcome;
}

// After the area's lock is let go, as nobody needs it for this: the marks
// reach the disk, then the journal forgets the group, and its texts are
// written. Should the sync fail, the journal stays for the next run.
Outcome Exporter::finish_group(AreaHandle& area) {
  if (marks_to_sync_) {
    marks_to_sync_ = false;
    if (sync_area(area) != 0 || !reply_->journal().clear().ok()) {
      write_group_texts(group_texts_.size());
      std::fprintf(stderr, "Fatal Error: Can't write %s\n", reply_->name().c_str());
      return Outcome::fatal;
    }
  }
  write_group_texts(group_texts_.size());
  return Outcome::go_on;
}

// A message read under the lock: its texts go to the group's, and when it is
// due its reply joins the group.
void Exporter::gather_message(const AreaEntry& entry, AreaHandle& area, uint32_t number) {
  char count[COUNT_TEXT_SIZE];
  group_texts_.append(count, format_count(static_cast<int>(number), count));

  MessagePtr message = open_message(area, OPEN_READ_WRITE, number);
  if (!message) {
    group_texts_ += "Error: Can't open message\n";
    ++error_count_;
    return;
  }
  MessageHeader header;
  if (read_message(*message, &header, 0, 0, nullptr, 0, nullptr) < 0) {
    group_texts_ += "Error: Can't read message\n";
    ++error_count_;
    left_behind_in_area_ = true;
    return;
  }
  if (!is_selected(header.attr)) return;

  switch (prepare_text(*message)) {
    case TextResult::ready:
      break;
    case TextResult::unreadable:
      group_texts_ += "Error: Can't read message\n";
      ++error_count_;
      left_behind_in_area_ = true;
      return;
    case TextResult::too_long:
      group_texts_ += "Error: Message too long to export\n";
      ++error_count_;
      return;
  }
  const QwkHeader block = make_header_block(entry, header);
  const std::size_t body_size = text_blocks_ * QWK_BLOCK_SIZE;
  GroupReply reply;
  reply.umsgid = get_umsgid(*message);
  reply.at = group_bytes_.size();
  reply.size = QWK_BLOCK_SIZE + body_size;
  reply.text_end = group_texts_.size();
  try {
    group_bytes_.insert(group_bytes_.end(), block.block.begin(), block.block.end());
    group_bytes_.insert(group_bytes_.end(), text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(body_size));
    reply.message = std::move(message);
    group_.push_back(std::move(reply));
  } catch (const std::bad_alloc&) {
    group_bytes_.resize(reply.at);
    --export_count_;
    group_texts_ += "Error: Can't read message\n";
    ++error_count_;
    left_behind_in_area_ = true;
  }
}

// Writes the group's replies and marks their messages, in the order that
// keeps every reply through a kill or a power cut: the journal names them and
// reaches the disk; the replies are written in one write and reach the disk;
// the journal says marking begins; the marks are made (and reach the disk,
// then the journal is cleared, in finish_group). A reply whose mark fails leaves the file again and
// the replies behind it are written anew as a group of their own.
Outcome Exporter::commit_group(const AreaEntry& entry, AreaHandle& area) {
  ReplyJournal& journal = reply_->journal();
  File& file = reply_->file();
  if (!names_synced_) {
    // The first reply of the run: with the packet id block of a new file, the
    // names of the reply and its journal reach the disk, for marks rely on both.
    if (reply_->needs_packet_id_block() && !reply_->write_packet_id_block(entry.packet_id)) {
      reply_->cut_to(0);
      return group_write_failed(0);
    }
    if (!reply_->sync_names().ok()) return group_write_failed(0);
    names_synced_ = true;
  }
  std::size_t from = 0;
  while (from < group_.size()) {
    const uint64_t base = reply_->end();
    JournalGroup record{entry.path, base, {}, false};
    for (std::size_t i = from; i < group_.size(); ++i) {
      const GroupReply& r = group_[i];
      record.entries.push_back(
          JournalEntry{r.umsgid, static_cast<uint32_t>(r.size), crc32(group_bytes_.data() + r.at, r.size)});
    }
    if (!journal.write_group(record).ok()) return group_write_failed(from);

    // One write; when it fails (a full disk), the replies one by one, so that
    // those that fit go out.
    std::size_t written = group_.size();
    const std::size_t first_at = group_[from].at;
    if (!file.write_at(base, group_bytes_.data() + first_at, group_bytes_.size() - first_at).ok()) {
      reply_->cut_to(base);
      for (written = from; written < group_.size(); ++written) {
        const GroupReply& r = group_[written];
        if (!file.write_at(base + (r.at - first_at), group_bytes_.data() + r.at, r.size).ok()) break;
      }
      const uint64_t whole = base + (written < group_.size() ? group_[written].at - first_at
                                                              : group_bytes_.size() - first_at);
      // Should the cut fail too, the journal has the rest taken out next time.
      if (!reply_->cut_to(whole)) return group_write_failed(written);
    }
    if (!file.sync().ok() || !journal.begin_marking().ok()) {
      reply_->cut_to(base);
      return group_write_failed(from);
    }
    std::size_t failed = written;
    int failed_as = MARK_DONE;
    for (std::size_t i = from; i < written; ++i) {
      failed_as = mark_message(*group_[i].message, EXPORTED, ATTR_LOCAL, EXPORTED);
      if (failed_as != MARK_DONE) {
        failed = i;
        break;
      }
    }
    const uint64_t failed_at = base + (failed < group_.size() ? group_[failed].at - first_at : 0);
    if (failed < written) {
      // This reply and those behind it, not yet marked, leave the file; the
      // marks before it reach the disk before the journal forgets them.
      if (!reply_->cut_to(failed_at) || !file.sync().ok()) return group_write_failed(failed);
    }
    if (failed == group_.size()) {
      // All marked: their sync and the journal's clearing come once the
      // area's lock is let go (finish_group).
      reply_->grow_to(base + (group_bytes_.size() - first_at));
      marks_to_sync_ = true;
      break;
    }
    if (sync_area(area) != 0) return group_write_failed(failed < written ? failed : written);
    if (!journal.clear().ok()) return group_write_failed(written);
    if (failed == written) {
      reply_->grow_to(base + (group_[written].at - first_at));
      return group_write_failed(written);
    }
    take_out_of_group(failed, failed_as);
    from = failed;
  }
  return Outcome::go_on;
}

// A reply whose mark failed is taken out of the group: its message stays as
// it is, and the replies behind it take the logical numbers one lower.
void Exporter::take_out_of_group(std::size_t reply, int marked) {
  const std::size_t text_at = group_[reply].text_end;
  if (marked == MARK_FAILED) {
    const std::string error = "Error: Can't mark message\n";
    group_texts_.insert(text_at, error);
    for (std::size_t i = reply + 1; i < group_.size(); ++i) group_[i].text_end += error.size();
    left_behind_in_area_ = true;
    ++error_count_;
  }
  --export_count_;
  const std::size_t gone_at = group_[reply].at;
  const std::size_t gone_size = group_[reply].size;
  group_bytes_.erase(group_bytes_.begin() + static_cast<std::ptrdiff_t>(gone_at),
                     group_bytes_.begin() + static_cast<std::ptrdiff_t>(gone_at + gone_size));
  group_.erase(group_.begin() + static_cast<std::ptrdiff_t>(reply));
  for (std::size_t i = reply; i < group_.size(); ++i) {
    GroupReply& r = group_[i];
    r.at -= gone_size;
    uint8_t* number = group_bytes_.data() + r.at + qwk_field::LOGICAL_NUMBER.offset;
    put_u16(number, static_cast<uint16_t>(get_u16(number) - 1));
  }
}

// The group's replies from reply on did not reach the file (or cannot be
// known to): the texts up to that reply's count, and the run ends. Its
// message and those behind it stay unmarked; the area's mark stays.
Outcome Exporter::group_write_failed(std::size_t reply) {
  write_group_texts(reply < group_.size() ? group_[reply].text_end : group_texts_.size());
  std::fprintf(stderr, "Fatal Error: Can't write %s\n", reply_->name().c_str());
  return Outcome::fatal;
}

void Exporter::write_group_texts(std::size_t end) {
  if (end > 0) std::fwrite(group_texts_.data(), 1, end, stderr);
}

// Reads the text into whole blocks with at least one zero byte behind it,
// cuts the tear or origin line, appends our tear line with its NUL (one block
// more when fewer than 32 bytes are free) and encodes all the blocks.
TextResult Exporter::prepare_text(MessageHandle& message) {
  const int32_t length = get_text_length(message);
  if (length < 0) return TextResult::unreadable;
  std::size_t blocks = static_cast<std::size_t>(length) / QWK_BLOCK_SIZE + 1;
  // With its header block the message must still fit the `blocks` field.
  if (blocks + 1 > MAX_MESSAGE_BLOCKS) return TextResult::too_long;
  try {
    text_.assign(blocks * QWK_BLOCK_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return TextResult::unreadable;
  }
  if (read_message(message, nullptr, 0, static_cast<uint32_t>(length), reinterpret_cast<char*>(text_.data()), 0,
                   nullptr) < 0) {
    return TextResult::unreadable;
  }

  const std::string_view text(reinterpret_cast<const char*>(text_.data()),
                              strnlen(reinterpret_cast<const char*>(text_.data()), text_.size()));
  std::size_t size = text.size();
  std::size_t cut = text.find(TEAR_LINE_START);
  if (cut == std::string_view::npos) cut = text.find(ORIGIN_LINE_START);
  if (cut != std::string_view::npos) {
    std::fill(text_.begin() + static_cast<std::ptrdiff_t>(cut), text_.end(), 0);
    size = cut;
  }

  if (size + TEAR_LINE_LENGTH >= blocks * QWK_BLOCK_SIZE) {
    ++blocks;
    if (blocks + 1 > MAX_MESSAGE_BLOCKS) return TextResult::too_long;
    try {
      text_.resize(blocks * QWK_BLOCK_SIZE);
    } catch (const std::bad_alloc&) {
      return TextResult::unreadable;
    }
    std::fill(text_.begin() + static_cast<std::ptrdiff_t>(size), text_.end(), 0);
  }
  std::memcpy(text_.data() + size, TEAR_LINE, sizeof(TEAR_LINE));
  encode_body(text_.data(), text_.size());
  text_blocks_ = blocks;
  return TextResult::ready;
}

QwkHeader Exporter::make_header_block(const AreaEntry& entry, const MessageHeader& header) {
  QwkHeader block;
  block.clear();
  if ((header.attr & ATTR_PRIVATE) != 0) block.set_text(qwk_field::STATUS, "*");
  // A number longer than the field keeps its first characters.
  block.set_text(qwk_field::MSG_NUMBER, std::to_string(entry.number));
  // Date and time are adjacent: the 13 characters fill both.
  block.set_text(QwkField{qwk_field::DATE.offset, qwk_field::DATE.width + qwk_field::TIME.width},
                 format_qwk_date(header.date_written));
  block.set_text(qwk_field::TO, header_text(header.to));
  block.set_text(qwk_field::FROM, header_text(header.from));
  block.set_text(qwk_field::SUBJECT, header_text(header.subject));
  block.set_text(qwk_field::BLOCKS, std::to_string(text_blocks_ + 1));
  block.field(qwk_field::ACTIVE)[0] = QWK_ACTIVE;
  block.set_conference(static_cast<uint16_t>(entry.number));
  block.set_logical_number(++export_count_);
  return block;
}

}  // namespace

int run_export(Session& session, const AreaList& areas) {
  Exporter exporter(session);
  return exporter.run(areas);
}

}  // namespace tobrane
