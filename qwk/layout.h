// The QWK block and message header layout, shared by the reader (import) and
// the writer (export). Both QWK files are sequences of whole 128-byte blocks;
// text fields are left-justified, blank-filled and never terminated.
// The field table, body encoding and a worked example are in qwk/FORMAT.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tobrane {

constexpr std::size_t QWK_BLOCK_SIZE = 128;
using QwkBlock = std::array<uint8_t, QWK_BLOCK_SIZE>;

constexpr uint8_t QWK_LINE_END = 0xE3;  // a carriage return in QWK message text
constexpr uint8_t QWK_ACTIVE = 0xE1;    // the `active` byte the writer puts in every header
constexpr uint8_t QWK_BLANK = 0x20;

struct QwkField {
  std::size_t offset;
  std::size_t width;
};

// The fields of a QwkHeader block, at their offsets and widths.
namespace qwk_field {
constexpr QwkField STATUS{0, 1};
constexpr QwkField MSG_NUMBER{1, 7};
constexpr QwkField DATE{8, 8};  // MM-DD-YY
constexpr QwkField TIME{16, 5};  // HH:MM
constexpr QwkField DATE_TIME{8, 13};  // DATE and TIME as one text, MM-DD-YYHH:MM
constexpr QwkField TO{21, 25};
constexpr QwkField FROM{46, 25};
constexpr QwkField SUBJECT{71, 25};
constexpr QwkField PASSWORD{96, 12};
constexpr QwkField REF_NUMBER{108, 8};
constexpr QwkField BLOCKS{116, 6};
constexpr QwkField ACTIVE{122, 1};
constexpr QwkField CONFERENCE{123, 2};      // unsigned 16-bit little-endian
constexpr QwkField LOGICAL_NUMBER{125, 2};  // unsigned 16-bit little-endian
constexpr QwkField NET_TAG{127, 1};
}  // namespace qwk_field

static_assert(qwk_field::NET_TAG.offset + qwk_field::NET_TAG.width == QWK_BLOCK_SIZE);
static_assert(qwk_field::DATE.offset + qwk_field::DATE.width == qwk_field::TIME.offset);
static_assert(qwk_field::DATE_TIME.offset == qwk_field::DATE.offset &&
              qwk_field::DATE_TIME.width == qwk_field::DATE.width + qwk_field::TIME.width);

}  // namespace tobrane
