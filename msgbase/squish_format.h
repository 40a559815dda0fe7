// The Squish format: every record's size and field offsets, their encoding
// and decoding, the index hash, and the checks of one record that both the
// engine and the whole-area checker make. Every integer is little-endian at
// the offsets below, with no padding; records are built and read field by
// field, never by copying a struct. msgbase/FORMAT.md describes the files,
// the chains and the write order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"
#include "msgbase/message_header.h"

namespace tobrane::squish {

constexpr std::size_t BASE_HEADER_SIZE = 256;
constexpr std::size_t FRAME_HEADER_SIZE = 28;
constexpr std::size_t INDEX_RECORD_SIZE = 12;
constexpr std::size_t MESSAGE_HEADER_SIZE = 238;
constexpr std::size_t NAME_SIZE = 36;  // the to/from fields; the index hashes at most this much

constexpr uint32_t FRAME_ID = 0xAFAE4453;

constexpr uint16_t FRAME_MESSAGE = 0;
constexpr uint16_t FRAME_FREE = 1;
constexpr uint16_t FRAME_NEVER_USED = 2;
constexpr uint16_t FRAME_BEING_REPLACED = 3;

constexpr uint32_t ATTR_READ = 0x4;
constexpr uint32_t ATTR_UMSGID_VALID = 0x20000;
constexpr uint32_t INDEX_HASH_READ = 0x80000000u;

// Data file offsets are dwords: nothing may end past this.
constexpr uint64_t MAX_DATA_FILE_SIZE = 0xFFFFFFFFu;

namespace base_offset {
constexpr std::size_t LEN = 0;
constexpr std::size_t RSVD1 = 2;
constexpr std::size_t NUM_MSG = 4;
constexpr std::size_t HIGH_MSG = 8;
constexpr std::size_t SKIP_MSG = 12;
constexpr std::size_t HIGH_WATER = 16;
constexpr std::size_t UID = 20;
constexpr std::size_t BASE = 24;
constexpr std::size_t BEGIN_FRAME = 104;
constexpr std::size_t LAST_FRAME = 108;
constexpr std::size_t FREE_FRAME = 112;
constexpr std::size_t LAST_FREE_FRAME = 116;
constexpr std::size_t END_FRAME = 120;
constexpr std::size_t MAX_MSG = 124;
constexpr std::size_t KEEP_DAYS = 128;
constexpr std::size_t SZ_SQHDR = 130;
constexpr std::size_t RSVD2 = 132;
}  // namespace base_offset

namespace frame_offset {
constexpr std::size_t ID = 0;
constexpr std::size_t NEXT_FRAME = 4;
constexpr std::size_t PREV_FRAME = 8;
constexpr std::size_t FRAME_LENGTH = 12;
constexpr std::size_t MSG_LENGTH = 16;
constexpr std::size_t CLEN = 20;
constexpr std::size_t FRAME_TYPE = 24;
constexpr std::size_t RSVD = 26;
}  // namespace frame_offset

// Offsets of the fields inside the 238-byte message header.
namespace message_header_offset {
constexpr std::size_t ATTR = 0;
constexpr std::size_t FROM = 4;
constexpr std::size_t TO = 40;
constexpr std::size_t SUBJECT = 76;
constexpr std::size_t ORIG = 148;
constexpr std::size_t DEST = 156;
constexpr std::size_t DATE_WRITTEN = 164;
constexpr std::size_t DATE_ARRIVED = 168;
constexpr std::size_t UTC_OFS = 172;
constexpr std::size_t REPLYTO = 174;
constexpr std::size_t REPLIES = 178;
constexpr std::size_t UMSGID = 214;
constexpr std::size_t FTS_DATE = 218;
}  // namespace message_header_offset

namespace index_offset {
constexpr std::size_t OFS = 0;
constexpr std::size_t UMSGID = 4;
constexpr std::size_t HASH = 8;
}  // namespace index_offset

static_assert(base_offset::RSVD2 + 124 == BASE_HEADER_SIZE);
static_assert(frame_offset::RSVD + 2 == FRAME_HEADER_SIZE);
static_assert(index_offset::HASH + 4 == INDEX_RECORD_SIZE);
static_assert(message_header_offset::TO + NAME_SIZE == message_header_offset::SUBJECT);
static_assert(message_header_offset::FTS_DATE + 20 == MESSAGE_HEADER_SIZE);

// The .sqd base header. The reserved and name fields are kept so that a
// rewrite gives back every byte we do not change.
struct BaseHeader {
  uint16_t len = BASE_HEADER_SIZE;
  uint16_t rsvd1 = 0;
  uint32_t num_msg = 0;
  uint32_t high_msg = 0;
  uint32_t skip_msg = 0;
  uint32_t high_water = 0;
  uint32_t uid = 1;
  std::array<uint8_t, 80> base{};
  uint32_t begin_frame = 0;
  uint32_t last_frame = 0;
  uint32_t free_frame = 0;
  uint32_t last_free_frame = 0;
  uint32_t end_frame = BASE_HEADER_SIZE;
  uint32_t max_msg = 0;
  uint16_t keep_days = 0;
  uint16_t sz_sqhdr = FRAME_HEADER_SIZE;
  std::array<uint8_t, 124> rsvd2{};

  friend bool operator==(const BaseHeader&, const BaseHeader&) = default;
};

struct FrameHeader {
  uint32_t id = FRAME_ID;
  uint32_t next_frame = 0;
  uint32_t prev_frame = 0;
  uint32_t frame_length = 0;
  uint32_t msg_length = 0;
  uint32_t clen = 0;
  uint16_t frame_type = FRAME_MESSAGE;
  uint16_t rsvd = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

struct IndexRecord {
  uint32_t ofs = 0;
  uint32_t umsgid = 0;
  uint32_t hash = 0;

  friend bool operator==(const IndexRecord&, const IndexRecord&) = default;
};

void encode_base_header(const BaseHeader& header, uint8_t* out);  // 256 bytes
BaseHeader decode_base_header(const uint8_t* in);
void encode_frame_header(const FrameHeader& frame, uint8_t* out);  // 28 bytes
FrameHeader decode_frame_header(const uint8_t* in);
void encode_index_record(const IndexRecord& record, uint8_t* out);  // 12 bytes
IndexRecord decode_index_record(const uint8_t* in);
// The message header, as the boundary's MessageHeader.
void encode_message_header(const MessageHeader& header, uint8_t* out);  // 238 bytes
MessageHeader decode_message_header(const uint8_t* in);

// The 31-bit hash of a name: bytes up to the first NUL, at most 36, with A-Z
// folded to a-z.
uint32_t name_hash(const char* name, std::size_t size = NAME_SIZE);
// The index hash of a message: the hash of its to field, bit 31 when read.
uint32_t index_hash(const MessageHeader& header);

// The checks of one record against the files it lies in, shared by the
// engine and check_area; a failure is corrupt and names the file.
// The base header, given both files' sizes (data_path names the .sqd,
// index_path the .sqi).
Status check_base_header(const BaseHeader& header, uint64_t data_size, uint64_t index_size,
                         const std::string& data_path, const std::string& index_path);
// A chain offset: 0 for none, or within the frames.
bool in_frame_area(uint32_t offset, uint32_t end_frame);
// The frame at ofs, which must hold a message lying wholly before end_frame.
Status check_message_frame(const std::string& data_path, uint32_t ofs, const FrameHeader& frame, uint32_t end_frame);
// A message header whose 0x20000 bit says its UMSGID is valid must carry
// the index's UMSGID.
Status check_header_umsgid(const std::string& data_path, uint32_t ofs, const uint8_t* header, uint32_t umsgid);
// The same two checks as answers only, for a scan that checks every message
// and needs the failure's text only when one fails.
bool message_frame_ok(uint32_t ofs, const FrameHeader& frame, uint32_t end_frame);
bool header_umsgid_ok(const uint8_t* header, uint32_t umsgid);

}  // namespace tobrane::squish
