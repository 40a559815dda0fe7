// A message made into a reply: its text without its trailer, with our tear
// line, encoded into whole blocks, and its header block.
#include "qwk/reply_text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/version.h"
#include "qwk/dates.h"

namespace tobrane {

namespace {

// Appended to every exported text; copied with its NUL, 32 bytes.
constexpr char TEAR_LINE[] = "\r___\r * Tobrane " TOBRANE_RELEASE "/MSGAPI32\r";
constexpr std::size_t TEAR_LINE_LENGTH = sizeof(TEAR_LINE) - 1;
static_assert(TEAR_LINE_LENGTH == 31);

// The trailers cut off a text before the tear line is added, in the order
// they are looked for; only the first one found is cut. Each is looked for
// by a character of it that text holds rarely (every line ends in the
// carriage return the trailers start with): its offset in the trailer.
constexpr std::string_view TEAR_LINE_START = "\r--- ";
constexpr std::size_t TEAR_LINE_RARE = 1;  // '-'
constexpr std::string_view ORIGIN_LINE_START = "\r * Origin:";
constexpr std::size_t ORIGIN_LINE_RARE = 2;  // '*'

// The largest count the six-digit `blocks` field can hold.
constexpr std::size_t MAX_MESSAGE_BLOCKS = 999999;

// Where pattern first occurs in text, as text.find(pattern) says, found by
// the pattern's character at rare: a search that stops at every line end
// costs a call per line.
std::size_t find_trailer(std::string_view text, std::string_view pattern, std::size_t rare) {
  if (text.size() < pattern.size()) return std::string_view::npos;
  const std::size_t last = text.size() - pattern.size();  // the last start that fits
  for (std::size_t start = 0; start <= last;) {
    const void* hit = std::memchr(text.data() + start + rare, pattern[rare], last - start + 1);
    if (hit == nullptr) break;
    start = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) - rare;
    if (text.compare(start, pattern.size(), pattern) == 0) return start;
    ++start;
  }
  return std::string_view::npos;
}

// A header text up to its NUL; a text that fills its field has none.
template <std::size_t N>
std::string_view header_text(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

TextResult ReplyText::prepare(MessageHandle& message) {
  const int32_t length = get_text_length(message);
  if (length < 0) return TextResult::unreadable;
  const TextResult room = make_room(static_cast<uint32_t>(length));
  if (room != TextResult::ready) return room;
  if (read_message(message, nullptr, 0, static_cast<uint32_t>(length), reinterpret_cast<char*>(text_.data()), 0,
                   nullptr) < 0) {
    return TextResult::unreadable;
  }
  return finish();
}

TextResult ReplyText::prepare(const char* text, uint32_t length) {
  // As get_text_length, which cannot tell a longer one.
  if (length > INT32_MAX) return TextResult::unreadable;
  const TextResult room = make_room(length);
  if (room != TextResult::ready) return room;
  std::memcpy(text_.data(), text, length);
  return finish();
}

// Whole blocks for a text of length bytes with at least one zero byte behind
// it, zero-filled.
TextResult ReplyText::make_room(uint32_t length) {
  blocks_ = static_cast<std::size_t>(length) / QWK_BLOCK_SIZE + 1;
  // With its header block the message must still fit the `blocks` field.
  if (blocks_ + 1 > MAX_MESSAGE_BLOCKS) return TextResult::too_long;
  try {
    text_.assign(blocks_ * QWK_BLOCK_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return TextResult::unreadable;
  }
  return TextResult::ready;
}

// Cuts the tear or origin line of the text read into the blocks, appends our
// tear line with its NUL (one block more when fewer than 32 bytes are free)
// and encodes all the blocks.
TextResult ReplyText::finish() {
  std::size_t blocks = blocks_;
  blocks_ = 0;
  const std::string_view text(reinterpret_cast<const char*>(text_.data()),
                              strnlen(reinterpret_cast<const char*>(text_.data()), text_.size()));
  std::size_t size = text.size();
  std::size_t cut = find_trailer(text, TEAR_LINE_START, TEAR_LINE_RARE);
  if (cut == std::string_view::npos) cut = find_trailer(text, ORIGIN_LINE_START, ORIGIN_LINE_RARE);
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
  blocks_ = blocks;
  return TextResult::ready;
}

QwkHeader ReplyText::header_block(const AreaEntry& entry, const MessageHeader& header,
                                  uint16_t logical_number) const {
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
  block.set_text(qwk_field::BLOCKS, std::to_string(blocks_ + 1));
  block.field(qwk_field::ACTIVE)[0] = QWK_ACTIVE;
  block.set_conference(static_cast<uint16_t>(entry.number));
  block.set_logical_number(logical_number);
  return block;
}

}  // namespace tobrane
