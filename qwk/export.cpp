// The OUT command. Each configured area is scanned from its high-water mark to
// its last message; every message entered here that is neither sent nor
// scanned goes into the reply file and is then marked sent and scanned, and
// the area's mark moves to its message count.
//
// A reply must never be lost: a message is marked only once its header and
// body blocks have reached the reply file. When a write fails, the file is cut
// back to the end of its last whole message, so that it holds exactly the
// messages that were marked, and the run ends. For the same reason a reply
// file left by an earlier run is added to, never replaced.
#include "qwk/export.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/file.h"
#include "msgbase/msgapi.h"
#include "msgbase/session.h"
#include "qwk/console.h"
#include "qwk/dates.h"
#include "qwk/fields.h"
#include "qwk/layout.h"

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

// The reply file. Every write goes to the file at once, at an explicit
// offset, so that what a failed or interrupted run leaves is whole messages,
// maybe followed by one torn message that the next run cuts off.
class ReplyFile {
 public:
  bool is_open() const { return file_.is_open(); }
  const std::string& name() const { return name_; }

  // Opens the file named after packet_id for this run's replies; it is always
  // a file of the current directory, never one a symbolic link leads to. A
  // reply file that is already there holds replies of an earlier run that
  // were marked sent but may not have left yet: the new ones go behind them
  // rather than replace them. Its torn last message, if an interrupted run
  // left one, is cut off. False when the file cannot be opened, or when it
  // does not read as a reply file of this packet id (there is no safe place
  // to write).
  bool open(const std::string& packet_id, FileEnv* env) {
    name_ = packet_id.substr(0, PACKET_ID_LENGTH) + ".MSG";
    File file;
    if (!File::open(name_, File::Mode::create_or_open_no_follow, &file, nullptr, env).ok()) return false;
    uint64_t size = 0;
    if (!file.size(&size).ok()) return false;
    whole_end_ = 0;
    earlier_last_ = 0;
    if (size > 0 && !read_existing(file, packet_id, size)) return false;
    if (size > whole_end_ && !file.truncate(whole_end_).ok()) return false;
    last_message_start_ = earlier_last_;
    file_ = std::move(file);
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

  // Asked once, for the first message this run is about to write: whether it
  // is the file's last message already, byte for byte but for its logical
  // number. An interrupted run wrote it and was stopped before its mark.
  bool ends_with(const QwkHeader& header, const uint8_t* body, std::size_t size) {
    const uint64_t last = earlier_last_;
    earlier_last_ = 0;
    if (last == 0 || whole_end_ - last != QWK_BLOCK_SIZE + size) return false;
    std::vector<uint8_t> stored;
    try {
      stored.resize(QWK_BLOCK_SIZE + size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!file_.read_exact(last, stored.data(), stored.size()).ok()) return false;
    const QwkField number = qwk_field::LOGICAL_NUMBER;
    const uint8_t* ours = header.block.data();
    return std::memcmp(stored.data(), ours, number.offset) == 0 &&
           std::memcmp(stored.data() + number.offset + number.width, ours + number.offset + number.width,
                       QWK_BLOCK_SIZE - number.offset - number.width) == 0 &&
           std::memcmp(stored.data() + QWK_BLOCK_SIZE, body, size) == 0;
  }

  // One message: its header block and its body blocks in one write. False
  // when not all of it reached the file.
  bool write_message(const QwkHeader& header, const uint8_t* body, std::size_t size) {
    const ConstBuffer parts[] = {{header.block.data(), QWK_BLOCK_SIZE}, {body, size}};
    if (!file_.write_at(whole_end_, parts, 2).ok()) return false;
    last_message_start_ = whole_end_;
    whole_end_ += QWK_BLOCK_SIZE + size;
    return true;
  }

  // Takes the file's last message (the one written last, or found last)
  // out again; false when the file cannot be cut.
  bool take_back_last_message() {
    if (!file_.truncate(last_message_start_).ok()) return false;
    whole_end_ = last_message_start_;
    return true;
  }

  // After a failed write: back to the end of the last whole message, closed.
  void cut_back_and_close() {
    // Should the cut fail too, the next run cuts the torn rest off.
    [[maybe_unused]] const Status cut = file_.truncate(whole_end_);
    file_.close();
  }

  void close() { file_.close(); }

 private:
  // Walks an existing file: the packet id block, then messages whose header
  // block is sound, to whole_end_, the end of the last whole one. Behind it
  // may lie only what an interrupted write leaves: less than a block, or a
  // message whose blocks did not all arrive (the packet id block itself may
  // be such a part). Anything else is no reply file of ours and is not
  // touched.
  bool read_existing(File& file, const std::string& packet_id, uint64_t size) {
    const QwkBlock id_block = packet_id_block(packet_id);
    QwkBlock block;
    const std::size_t start = std::min<uint64_t>(size, QWK_BLOCK_SIZE);
    if (!file.read_exact(0, block.data(), start).ok() || std::memcmp(block.data(), id_block.data(), start) != 0) {
      return false;
    }
    // Part of the packet id block only: the run that wrote it was interrupted.
    if (start < QWK_BLOCK_SIZE) return true;
    uint64_t at = QWK_BLOCK_SIZE;
    while (size - at >= QWK_BLOCK_SIZE) {
      if (!file.read_exact(at, block.data(), block.size()).ok()) return false;
      const std::size_t blocks = header_blocks(block);
      if (blocks < 2) return false;
      if (blocks * QWK_BLOCK_SIZE > size - at) break;
      earlier_last_ = at;
      at += blocks * QWK_BLOCK_SIZE;
    }
    whole_end_ = at;
    return true;
  }

  File file_;
  std::string name_;
  uint64_t whole_end_ = 0;           // the end of the last whole message
  uint64_t last_message_start_ = 0;  // where the message written (or found) last begins
  uint64_t earlier_last_ = 0;        // where an earlier run's last message begins, until ends_with asked
};

enum class Outcome { go_on, fatal };
enum class TextResult { ready, unreadable, too_long };

class Exporter {
 public:
  explicit Exporter(Session& session) : session_(session) {}
  int run(const AreaList& areas);

 private:
  Outcome export_area(const AreaEntry& entry);
  Outcome process_message(const AreaEntry& entry, AreaHandle& area, uint32_t number);
  TextResult prepare_text(MessageHandle& message);
  QwkHeader make_header_block(const AreaEntry& entry, const MessageHeader& header);
  Outcome write_failed(MessagePtr& message);

  Session& session_;
  ReplyFile reply_;
  uint16_t export_count_ = 0;  // wraps from 65535 to 0, as the logical number does
  int32_t error_count_ = 0;
  // A message of this area that may be due to go out was not exported (it
  // could not be read, or went out of the reply again): the area keeps its
  // mark, so that the next run scans it again.
  bool left_behind_in_area_ = false;
  std::vector<uint8_t> text_;  // the prepared body, text_blocks_ whole blocks
  std::size_t text_blocks_ = 0;
  ConsolePacer pacer_{stderr};
};

int Exporter::run(const AreaList& areas) {
  for (const AreaEntry& entry : areas) {
    if (export_area(entry) == Outcome::fatal) return EXPORT_FATAL;
  }
  if (reply_.is_open()) reply_.close();
  std::fprintf(stderr, "\n\nMessages exported: %d, Errors: %d\n", static_cast<int>(export_count_), error_count_);
  return error_count_ != 0 ? EXPORT_SOME_ERRORS : EXPORT_OK;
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
  std::fprintf(stderr, "Area #%d: %d-", entry.number, static_cast<int>(first));
  // 64-bit, so that a count of 4294967295 still ends the loop.
  for (uint64_t number = first; number <= count; ++number) {
    if (process_message(entry, *area, static_cast<uint32_t>(number)) == Outcome::fatal) {
      close_area(area);
      return Outcome::fatal;
    }
  }
  std::fputs("\n", stderr);
  if (!left_behind_in_area_) set_high_water(*area, count);
  close_area(area);
  return Outcome::go_on;
}

Outcome Exporter::process_message(const AreaEntry& entry, AreaHandle& area, uint32_t number) {
  write_count(stderr, static_cast<int>(number));
  pacer_.tick();

  MessagePtr message = open_message(area, OPEN_READ_WRITE, number);
  if (!message) {
    std::fputs("Error: Can't open message\n", stderr);
    ++error_count_;
    return Outcome::go_on;
  }
  MessageHeader header;
  if (read_message(*message, &header, 0, 0, nullptr, 0, nullptr) < 0) {
    std::fputs("Error: Can't read message\n", stderr);
    ++error_count_;
    left_behind_in_area_ = true;
    close_message(message);
    return Outcome::go_on;
  }
  if (!is_selected(header.attr)) {
    close_message(message);
    return Outcome::go_on;
  }

  switch (prepare_text(*message)) {
    case TextResult::ready:
      break;
    case TextResult::unreadable:
      std::fputs("Error: Can't read message\n", stderr);
      ++error_count_;
      left_behind_in_area_ = true;
      close_message(message);
      return Outcome::go_on;
    case TextResult::too_long:
      std::fputs("Error: Message too long to export\n", stderr);
      ++error_count_;
      close_message(message);
      return Outcome::go_on;
  }

  if (!reply_.is_open()) {
    if (!reply_.open(entry.packet_id, &session_.files)) {
      std::fprintf(stderr, "Fatal Error: Can't open %s\n", reply_.name().c_str());
      close_message(message);
      return Outcome::fatal;
    }
    if (reply_.needs_packet_id_block() && !reply_.write_packet_id_block(entry.packet_id)) {
      return write_failed(message);
    }
  }

  const QwkHeader block = make_header_block(entry, header);
  const std::size_t body_size = text_blocks_ * QWK_BLOCK_SIZE;
  // An interrupted run may have written this message and been stopped before
  // its mark: then it is marked now instead of going out twice.
  if (!reply_.ends_with(block, text_.data(), body_size) && !reply_.write_message(block, text_.data(), body_size)) {
    return write_failed(message);
  }

  // The mark adds our bits to the header as stored at that moment, so that
  // another program's change made since our read stays.
  const int marked = mark_message(*message, ATTR_SENT | ATTR_SCANNED, ATTR_LOCAL, ATTR_SENT | ATTR_SCANNED);
  if (marked != MARK_DONE) {
    // Left unmarked it would leave again with the next reply, and one that
    // another program marked meanwhile is not ours to send: take it out of
    // this one, so that it goes exactly once.
    if (!reply_.take_back_last_message()) return write_failed(message);
    --export_count_;
    if (marked == MARK_FAILED) {
      std::fputs("Error: Can't mark message\n", stderr);
      left_behind_in_area_ = true;
      ++error_count_;
    }
  }
  close_message(message);
  return Outcome::go_on;
}

// The message at hand stays unmarked and its area's mark stays where it was.
Outcome Exporter::write_failed(MessagePtr& message) {
  std::fprintf(stderr, "Fatal Error: Can't write %s\n", reply_.name().c_str());
  reply_.cut_back_and_close();
  close_message(message);
  return Outcome::fatal;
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
