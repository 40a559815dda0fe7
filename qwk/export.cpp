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
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/little_endian.h"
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
constexpr char TEAR_LINE[] = "\r___\r * Tobrane 0.72b/MSGAPI32\r";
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

// Due to go out: entered here, neither sent nor scanned. The one test of it.
bool is_due(uint32_t attr) {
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
  // The logical number of the next reply: each reply file numbers its own
  // replies from 1, wrapping from 65535 to 0.
  uint16_t next_logical_number() { return ++logical_count_; }
  void take_back_logical_number() { --logical_count_; }
  // Whether the file's name (and its journal's) reached the disk in this run.
  bool names_synced = false;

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

  // What the journal records of the file, so that a file put in its place
  // is never taken for it. Once prepared, the file begins with the packet id
  // block.
  const std::optional<ReplyIdentity>& identity(const std::string& packet_id) {
    ReplyIdentity identity;
    if (!identity_ && file_.id(&identity.file).ok()) {
      const QwkBlock block = packet_id_block(packet_id);
      static_assert(sizeof(block) == REPLY_FIRST_BLOCK);
      std::memcpy(identity.first_block.data(), block.data(), block.size());
      identity_ = identity;
    }
    return identity_;
  }

  // Replies written at the end and on the disk: they are the file's now.
  void grow_to(uint64_t end) { whole_end_ = end; }

  // Back to end, cutting off what lies behind it; false when the cut failed.
  bool cut_to(uint64_t end) {
    if (!file_.truncate(end).ok()) return false;
    whole_end_ = end;
    return true;
  }

  // Leaves the file: a clear journal is removed, and so is a reply file this
  // run made and left without a reply; then the lock goes with the file.
  void release() {
    if (!file_.is_open()) return;
    // While a journal names the file, the file stays.
    const bool clear = journal_.close_and_remove();
    uint64_t size = QWK_BLOCK_SIZE + 1;
    if (clear && made_empty_ && file_.size(&size).ok() && size <= QWK_BLOCK_SIZE) remove_file(name_);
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
  uint16_t logical_count_ = 0;
  std::optional<ReplyIdentity> identity_;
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

// Whether the reply file is provably the one the group went into: the same
// file, no shorter than where the group began, with the same first block.
// A first block of zeros only, as a power cut may leave a new file's first
// page, is mended. A group of the first form, which names no file, takes the
// file as it is.
enum class Holder { the_group_s, another, unknown };
Holder holder_of_group(File& file, const JournalGroup& group, uint64_t size) {
  if (!group.reply) return Holder::the_group_s;
  FileId id;
  std::array<uint8_t, REPLY_FIRST_BLOCK> first{};
  if (!file.id(&id).ok()) return Holder::unknown;
  if (size < group.base || size < first.size() || id != group.reply->file) return Holder::another;
  if (!file.read_exact(0, first.data(), first.size()).ok()) return Holder::unknown;
  if (first == group.reply->first_block) return Holder::the_group_s;
  if (first != std::array<uint8_t, REPLY_FIRST_BLOCK>{}) return Holder::another;
  const bool mended = file.write_at(0, group.reply->first_block.data(), first.size()).ok() && file.sync().ok();
  return mended ? Holder::the_group_s : Holder::unknown;
}

// The group's messages found in their area, under its lock: each one's
// message when it is there, and whether it is still due.
bool find_in_flight(AreaHandle* area, std::vector<InFlight>& replies) {
  for (InFlight& r : replies) {
    const uint32_t number = area != nullptr ? find_message(*area, r.entry.umsgid) : 0;
    if (number != 0) r.message = open_message(*area, OPEN_READ_WRITE, number);
    MessageHeader header;
    if (r.message && read_message(*r.message, &header, 0, 0, nullptr, 0, nullptr) < 0) return false;
    r.due = r.message && is_due(header.attr);
  }
  return true;
}

// Reads each reply where the group puts it; a reply is whole when all its
// bytes are there with their CRC, and nothing behind a torn one is whole.
// Returns where the group ends.
uint64_t read_in_flight(File& file, uint64_t size, const JournalGroup& group, std::vector<InFlight>& replies) {
  uint64_t offset = group.base;
  bool torn = false;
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
  }
  return offset;
}

// The kept replies, back to back from the first one that leaves, and the
// file cut behind them; on the disk when this returns.
bool keep_replies(ReplyFile& reply, JournalGroup& group, std::vector<InFlight>& replies, uint64_t size,
                  uint64_t group_end, bool* moved) {
  File& file = reply.file();
  std::size_t first_gone = 0;
  while (first_gone < replies.size() && replies[first_gone].keep) ++first_gone;
  uint64_t end = first_gone < replies.size() ? replies[first_gone].offset : group_end;
  std::vector<uint8_t> tail;
  for (std::size_t i = first_gone; i < replies.size(); ++i) {
    if (replies[i].keep) tail.insert(tail.end(), replies[i].bytes.begin(), replies[i].bytes.end());
  }
  if (!tail.empty()) {
    // Before marking began only: a reply that moves is described where it
    // goes before it moves, so that a kill meanwhile leaves it torn, and so
    // taken out, with its message still due.
    JournalGroup kept;
    kept.area_path = group.area_path;
    kept.base = group.base;
    kept.reply = group.reply;
    for (const InFlight& r : replies) {
      if (r.keep) kept.entries.push_back(r.entry);
    }
    if (!reply.journal().write_group(kept).ok() || !file.write_at(end, tail.data(), tail.size()).ok()) return false;
    group.marking = false;
    *moved = true;
    end += tail.size();
  }
  if (size > end && !reply.cut_to(end)) return false;
  return file.sync().ok();
}

// Settles the group an interrupted run left in flight, before this run adds
// anything. Under the area's lock, when the reply file is the group's: a
// whole reply whose message is still due is kept and its message marked; a
// reply whose message another program marked or deleted meanwhile, and a
// torn reply, leave the file (the group is its tail: the replies kept behind
// such a one move down). Once the journal says marking began (the replies
// were on the disk), a marked message is taken as marked by us and its reply
// stays. When the file is another one (the group's was moved away or
// replaced), that file is left as it is: after that record the group's
// replies went with their file and their messages are marked; before it they
// stay due. Then the journal is cleared. False when it cannot be settled now
// (the area cannot be opened or locked, a write fails): the journal stays
// for the next run.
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
  const Holder holder = holder_of_group(file, group, size);
  if (holder == Holder::unknown) return false;
  const bool ours = holder == Holder::the_group_s;
  const uint64_t group_end = ours ? read_in_flight(file, size, group, replies) : 0;
  if (!ours) {
    for (std::size_t i = 0; i < replies.size(); ++i) replies[i].entry = group.entries[i];
  }
  if (!find_in_flight(area.get(), replies)) return false;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    InFlight& r = replies[i];
    const bool ours_to_mark = r.due || ReplyJournal::maybe_marked_by_us(group, static_cast<uint32_t>(i));
    r.keep = ours ? r.whole && ours_to_mark : group.marking;
  }
  bool moved = false;
  if (ours && !keep_replies(reply, group, replies, size, group_end, &moved)) return false;

  // Each mark recorded before it is made, by its place in the current record.
  bool marks = false;
  uint32_t index = 0;
  for (InFlight& r : replies) {
    const uint32_t at = ours && moved ? index : static_cast<uint32_t>(&r - replies.data());
    if (r.keep) ++index;
    if (!r.keep || !r.due) continue;
    if (!marks && !group.marking && !journal.begin_marking().ok()) return false;
    marks = true;
    if (!journal.record_mark(at).ok() || mark_message(*r.message, EXPORTED, ATTR_LOCAL, EXPORTED) != MARK_DONE) {
      return false;
    }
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
  Outcome commit_group(const AreaEntry& entry);
  Outcome finish_group(AreaHandle& area);
  Outcome group_write_failed(std::size_t reply);
  std::size_t reply_offset(std::size_t i) const;
  TextResult prepare_text(MessageHandle& message);
  QwkHeader make_header_block(const AreaEntry& entry, const MessageHeader& header);
  void write_group_texts(std::size_t end);

  Session& session_;
  std::vector<std::unique_ptr<ReplyFile>> replies_;  // every reply file this run took
  ReplyFile* reply_ = nullptr;  // the one of the area in hand: each packet id has its own
  uint16_t export_count_ = 0;   // of the whole run; wraps from 65535 to 0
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
  // The group's replies are in the file from group_base_ on: written_ of
  // them reached it, and the first marked_ were marked, mark_result_ telling
  // how the marking ended.
  bool committed_ = false;
  uint64_t group_base_ = 0;
  std::size_t written_ = 0;
  std::size_t marked_ = 0;
  int mark_result_ = MARK_DONE;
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

// An interrupted run may have left replies in flight: every journal in the
// folder is settled before anything else, whichever packet id it belongs to,
// named in the configuration or no longer.
bool Exporter::settle_left_journals(const AreaList& areas) {
  std::vector<std::string> names;
  if (!list_folder(".", &names).ok()) {
    // A folder that cannot be listed: at least the configured ones.
    for (const AreaEntry& entry : areas) names.push_back(ReplyJournal::name_for(ReplyFile::reply_name(entry.packet_id)));
  }
  std::sort(names.begin(), names.end());
  const std::string suffix = ReplyJournal::name_for(ReplyFile::reply_name(""));
  for (const std::string& name : names) {
    // Only a name this program makes: up to 8 characters, then ".MSG.journal".
    if (name.size() <= suffix.size() || name.size() > suffix.size() + PACKET_ID_LENGTH ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string packet_id = name.substr(0, name.size() - suffix.size());
    File probe;
    if (File::open(name, File::Mode::read_only, &probe, nullptr, &session_.files).code() == StatusCode::not_found) {
      continue;
    }
    probe.close();
    if (take_reply(packet_id) == nullptr) {
      std::fprintf(stderr, "Fatal Error: Can't open %s\n", ReplyFile::reply_name(packet_id).c_str());
      return false;
    }
  }
  return true;
}

// The reply file of packet_id, taken (locked, its journal settled) once per
// run; null when it cannot be had.
ReplyFile* Exporter::take_reply(const std::string& packet_id) {
  const std::string name = ReplyFile::reply_name(packet_id);
  // The same file under another name (a folder that ignores case) is the
  // same reply file too: a second lock on it would wait for our own.
  for (const auto& reply : replies_) {
    if (reply->name() == name || reply->file().still_at(name)) return reply.get();
  }
  auto reply = std::make_unique<ReplyFile>();
  if (!reply->take(packet_id, &session_.files) || !settle(session_, *reply)) return nullptr;
  replies_.push_back(std::move(reply));
  return replies_.back().get();
}

Outcome Exporter::export_area(const AreaEntry& entry) {
  reply_ = nullptr;  // taken at the area's first group, after its packet id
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
  if (read && is_due(header.attr)) return true;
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
  committed_ = false;
  Outcome outcome = group_.empty() ? Outcome::go_on : commit_group(entry);
  for (GroupReply& r : group_) close_message(r.message);
  unlock_area(area);
  if (outcome == Outcome::go_on) {
    if (committed_) {
      outcome = finish_group(area);
    } else {
      write_group_texts(group_texts_.size());
    }
  }
  group_.clear();
  pacer_.tick();
  return outcome;
}

// After the area's lock is let go, as nobody needs it for this: the replies
// that were not marked leave the file in one cut, the marks reach the disk,
// then the journal forgets the group, and its texts are written. Should a
// cut or a sync fail, the journal stays for the next run.
Outcome Exporter::finish_group(AreaHandle& area) {
  const std::size_t marked = marked_;
  const std::size_t left = group_.size() - marked;
  if (left > 0) {
    if (!reply_->cut_to(group_base_ + reply_offset(marked)) || !reply_->file().sync().ok()) {
      return group_write_failed(marked);
    }
  }
  if ((marked > 0 && sync_area(area) != 0) || !reply_->journal().clear().ok()) return group_write_failed(marked);
  if (written_ < group_.size()) return group_write_failed(marked);
  if (left == 0) {
    write_group_texts(group_texts_.size());
    return Outcome::go_on;
  }
  // A mark failed: the area ends here for this run, reported once; its mark
  // stays, so that the next run exports what was taken out.
  write_group_texts(group_[marked].text_end);
  if (mark_result_ == MARK_FAILED) {
    std::fputs("Error: Can't mark message\n", stderr);
    ++error_count_;
  }
  for (std::size_t i = 0; i < left; ++i) {
    --export_count_;
    reply_->take_back_logical_number();
  }
  left_behind_in_area_ = true;
  area_failed_ = true;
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
  if (!is_due(header.attr)) return;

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
    reply_->take_back_logical_number();
    group_texts_ += "Error: Can't read message\n";
    ++error_count_;
    left_behind_in_area_ = true;
  }
}

// Writes the group's replies and marks their messages, in the order that
// keeps every reply through a kill or a power cut: the journal names them and
// reaches the disk; the replies are written in one write and reach the disk;
// the journal says marking begins; the marks are made (and reach the disk,
// then the journal is cleared, in finish_group). The first mark that fails
// ends the marking: that reply and those behind it leave the file again.
Outcome Exporter::commit_group(const AreaEntry& entry) {
  ReplyJournal& journal = reply_->journal();
  File& file = reply_->file();
  if (!reply_->names_synced) {
    // The first reply of the run: a new file's packet id block reaches the
    // disk before any journal record relies on it, then the names of the
    // reply and its journal, for marks rely on both.
    if (reply_->needs_packet_id_block() &&
        (!reply_->write_packet_id_block(entry.packet_id) || !file.sync().ok())) {
      reply_->cut_to(0);
      return group_write_failed(0);
    }
    if (!reply_->sync_names().ok()) return group_write_failed(0);
    reply_->names_synced = true;
  }
  const uint64_t base = reply_->end();
  if (!reply_->identity(entry.packet_id)) return group_write_failed(0);
  JournalGroup record;
  record.area_path = entry.path;
  record.base = base;
  record.reply = reply_->identity(entry.packet_id);
  for (const GroupReply& r : group_) {
    record.entries.push_back(
        JournalEntry{r.umsgid, static_cast<uint32_t>(r.size), crc32(group_bytes_.data() + r.at, r.size)});
  }
  if (!journal.write_group(record).ok()) return group_write_failed(0);

  // One write; when it fails (a full disk), the replies one by one, so that
  // those that fit go out.
  std::size_t written = group_.size();
  if (!file.write_at(base, group_bytes_.data(), group_bytes_.size()).ok()) {
    reply_->cut_to(base);
    for (written = 0; written < group_.size(); ++written) {
      const GroupReply& r = group_[written];
      if (!file.write_at(base + r.at, group_bytes_.data() + r.at, r.size).ok()) break;
    }
    // Should the cut fail too, the journal has the rest taken out next time.
    if (!reply_->cut_to(base + reply_offset(written))) return group_write_failed(written);
  }
  if (!file.sync().ok() || !journal.begin_marking().ok()) {
    reply_->cut_to(base);
    return group_write_failed(0);
  }
  group_base_ = base;
  written_ = written;
  reply_->grow_to(base + reply_offset(written));
  mark_result_ = MARK_DONE;
  for (marked_ = 0; marked_ < written; ++marked_) {
    // Recorded before it is made: a kill leaves no mark of ours unrecorded.
    mark_result_ = journal.record_mark(static_cast<uint32_t>(marked_)).ok()
                       ? mark_message(*group_[marked_].message, EXPORTED, ATTR_LOCAL, EXPORTED)
                       : MARK_FAILED;
    if (mark_result_ != MARK_DONE) break;
  }
  committed_ = true;
  return Outcome::go_on;
}

// Where reply i starts in the group's bytes; the group's size for i past its end.
std::size_t Exporter::reply_offset(std::size_t i) const {
  return i < group_.size() ? group_[i].at : group_bytes_.size();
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
  ++export_count_;
  block.set_logical_number(reply_->next_logical_number());
  return block;
}

}  // namespace

int run_export(Session& session, const AreaList& areas) {
  Exporter exporter(session);
  return exporter.run(areas);
}

}  // namespace tobrane
