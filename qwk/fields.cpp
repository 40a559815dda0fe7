// QWK header fields, whole blocks and the body encoding. See qwk/FORMAT.md.
#include "qwk/fields.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/little_endian.h"

namespace tobrane {

uint16_t QwkHeader::conference() const { return get_u16(field(qwk_field::CONFERENCE)); }

void QwkHeader::set_conference(uint16_t value) { put_u16(field(qwk_field::CONFERENCE), value); }

uint16_t QwkHeader::logical_number() const { return get_u16(field(qwk_field::LOGICAL_NUMBER)); }

void QwkHeader::set_logical_number(uint16_t value) {
  put_u16(field(qwk_field::LOGICAL_NUMBER), value);
}

void QwkHeader::clear() { block.fill(QWK_BLANK); }

void QwkHeader::set_text(QwkField f, std::string_view text) {
  const std::size_t count = std::min(text.size(), f.width);
  if (count > 0) std::memcpy(field(f), text.data(), count);
}

std::size_t blank_trimmed_length(const uint8_t* field, std::size_t width) {
  if (width == 0) return 0;
  // A body's last block is padded with up to 127 blanks: eight at a time.
  constexpr uint64_t BLANKS = 0x0101010101010101ull * QWK_BLANK;
  std::size_t length = width;
  for (uint64_t word; length > 8; length -= 8) {
    std::memcpy(&word, field + length - 8, sizeof word);
    if (word != BLANKS) break;
  }
  // The last non-blank byte belongs to the text: a full field keeps every
  // byte, and the first byte is never trimmed.
  while (length > 1 && field[length - 1] == QWK_BLANK) --length;
  return length;
}

#if defined(__SSE2__)
namespace {
// A field of 16 to 32 bytes (names, subjects) read in two loads that cover
// it, overlapping where it is shorter than 32, giving a bit per byte for its
// blanks and its NULs: a loop per byte over three such fields of every
// header was a large part of the import's own work.
std::size_t short_field_length(const uint8_t* field, std::size_t width) {
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field));
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + width - 16));
  const auto bits = [&](__m128i of) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, of))) |
           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(tail, of))) << (width - 16);
  };
  const uint32_t in_field = width == 32 ? ~uint32_t{0} : (uint32_t{1} << width) - 1;
  const uint32_t others = ~bits(_mm_set1_epi8(static_cast<char>(QWK_BLANK))) & in_field;
  // The first byte is never trimmed, as in blank_trimmed_length.
  const std::size_t length = others != 0 ? static_cast<std::size_t>(std::bit_width(others)) : 1;
  const uint32_t nuls = bits(_mm_setzero_si128()) & (length == 32 ? ~uint32_t{0} : (uint32_t{1} << length) - 1);
  return nuls != 0 ? static_cast<std::size_t>(std::countr_zero(nuls)) : length;
}
}  // namespace
#endif

std::size_t trimmed_length(const uint8_t* field, std::size_t width) {
#if defined(__SSE2__)
  if (width >= 16 && width <= 32) return short_field_length(field, width);
#endif
  const std::size_t length = blank_trimmed_length(field, width);
  // A header field (25 bytes at most) is searched in place: a call to the
  // library's search costs more than the search.
  if (length <= 32) {
    std::size_t end = 0;
    while (end < length && field[end] != 0) ++end;
    return end;
  }
  const void* nul = std::memchr(field, 0, length);
  return nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - field) : length;
}

std::string trim_field(const uint8_t* field, std::size_t width) {
  return std::string(reinterpret_cast<const char*>(field), trimmed_length(field, width));
}

bool decode_line_ends(const uint8_t* from, uint8_t* to, std::size_t size) {
  // Line ends come every few dozen bytes, too often for a search per line to
  // pay: every byte is decoded, 16 at a time, and copied in the same pass,
  // which also notes any NUL.
  const auto decode = [](uint8_t byte) { return byte == QWK_LINE_END ? uint8_t{'\r'} : byte; };
  std::size_t i = 0;
  bool nul = false;
#if defined(__SSE2__)
  // Where the compiler's own vector code takes twice the instructions: each
  // line end is flipped into a carriage return by one exclusive or.
  const __m128i line_end = _mm_set1_epi8(static_cast<char>(QWK_LINE_END));
  const __m128i flip = _mm_set1_epi8(static_cast<char>(QWK_LINE_END ^ '\r'));
  const __m128i zero = _mm_setzero_si128();
  __m128i nuls = zero;
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i decoded = _mm_xor_si128(bytes, _mm_and_si128(_mm_cmpeq_epi8(bytes, line_end), flip));
    nuls = _mm_or_si128(nuls, _mm_cmpeq_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), decoded);
  }
  nul = _mm_movemask_epi8(nuls) != 0;
#else
  // In chunks of a fixed size, which the compiler turns into vector code.
  constexpr std::size_t CHUNK = 32;
  for (; i + CHUNK <= size; i += CHUNK) {
    uint8_t chunk[CHUNK];
    uint8_t smallest = 0xFF;
    for (std::size_t j = 0; j < CHUNK; ++j) {
      chunk[j] = decode(from[i + j]);
      smallest = std::min(smallest, from[i + j]);
    }
    nul = nul || smallest == 0;
    std::memcpy(to + i, chunk, CHUNK);
  }
#endif
  for (; i < size; ++i) {
    nul = nul || from[i] == 0;
    to[i] = decode(from[i]);
  }
  return nul;
}

void encode_body(uint8_t* data, std::size_t size) {
  // Every byte, 16 at a time: a test per byte costs the export more than its
  // copies do. NUL and CR each become their byte by one exclusive or.
  const auto encode = [](uint8_t byte) {
    return byte == 0 ? QWK_BLANK : byte == '\r' ? static_cast<uint8_t>(QWK_LINE_END) : byte;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i nul = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i to_blank = _mm_set1_epi8(static_cast<char>(QWK_BLANK));
  const __m128i to_line_end = _mm_set1_epi8(static_cast<char>(QWK_LINE_END ^ '\r'));
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i flips = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(bytes, nul), to_blank),
                                       _mm_and_si128(_mm_cmpeq_epi8(bytes, cr), to_line_end));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data + i), _mm_xor_si128(bytes, flips));
  }
#else
  // In chunks of a fixed size, which the compiler turns into vector code.
  constexpr std::size_t CHUNK = 32;
  for (; i + CHUNK <= size; i += CHUNK) {
    for (std::size_t j = 0; j < CHUNK; ++j) data[i + j] = encode(data[i + j]);
  }
#endif
  for (; i < size; ++i) data[i] = encode(data[i]);
}

long parse_qwk_number(std::string_view text) {
  std::size_t i = 0;
  // The C locale's white space, as atoi skips it.
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate towards the sign so that LONG_MIN is reachable; a count from a
  // damaged file may be any length, so saturate instead of overflowing.
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (negative) {
      if (value < (LONG_MIN + digit) / 10) return LONG_MIN;
      value = value * 10 - digit;
    } else {
      if (value > (LONG_MAX - digit) / 10) return LONG_MAX;
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace tobrane
