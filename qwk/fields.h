// QWK header blocks and the field and body operations on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qwk/layout.h"

namespace tobrane {

// A message header block with access to its fields by name.
struct QwkHeader {
  QwkBlock block{};

  uint8_t* field(QwkField f) { return block.data() + f.offset; }
  const uint8_t* field(QwkField f) const { return block.data() + f.offset; }

  uint16_t conference() const;
  void set_conference(uint16_t value);
  uint16_t logical_number() const;
  void set_logical_number(uint16_t value);

  // Fills the whole block with blanks.
  void clear();
  // Copies text into the field without a terminator; the field keeps its
  // bytes beyond the text, and text longer than the field is cut.
  void set_text(QwkField f, std::string_view text);
};

// The text of a blank-filled field: its bytes up to and including the last
// byte that is not a blank (0x20), ended at its first NUL. Only 0x20 is
// trimmed; the first byte is never examined, so an all-blank field gives one
// blank, and width 0 gives the empty text.
std::string trim_field(const uint8_t* field, std::size_t width);
// The length of that text, for callers that keep their own buffer.
std::size_t trimmed_length(const uint8_t* field, std::size_t width);
// The same for a field known to hold no NUL: the trailing blanks alone.
std::size_t blank_trimmed_length(const uint8_t* field, std::size_t width);

// Copies size bytes from from to to (the same place or apart, not
// otherwise overlapping), every QWK_LINE_END turned into a carriage return.
// True when a NUL was among them, which a caller trimming the text must look
// for; false spares it a second pass over the bytes.
bool decode_line_ends(const uint8_t* from, uint8_t* to, std::size_t size);

// The export's body encoding, in place: each NUL becomes a blank, each
// carriage return becomes QWK_LINE_END, every other byte stays.
void encode_body(uint8_t* data, std::size_t size);

// A decimal number as QWK fields hold it: leading white space skipped, an
// optional sign, digits up to the first non-digit; no digits give 0.
long parse_qwk_number(std::string_view text);

}  // namespace tobrane
