/*
 * Turns the base header, frame header and index record into their fixed on-disk bytes and back,
 * and computes the hash an index record carries. Encoders and decoders take their positions from
 * the same offset constants, so a pair stays in step when a field moves. The code keeps no state
 * and checks no value: callers supply buffers of the full record size and judge what was decoded.
 */
#include "msgbase/squish_layout.h"

#include <cstring>

#include "common/little_endian.h"

namespace tobrane::squish {

// Writes len and sz_sqhdr from the struct, not from the constants, so a header read with other
// values is written back unchanged. The fields cover all 256 bytes of out, leaving none unset.
void encode_base_header(const BaseHeader& h, uint8_t* out) {
  namespace off = base_offset;
  put_u16(out + off::LEN, h.len);
  put_u16(out + off::RSVD1, h.rsvd1);
  put_u32(out + off::NUM_MSG, h.num_msg);
  put_u32(out + off::HIGH_MSG, h.high_msg);
  put_u32(out + off::SKIP_MSG, h.skip_msg);
  put_u32(out + off::HIGH_WATER, h.high_water);
  put_u32(out + off::UID, h.uid);
  std::memcpy(out + off::BASE, h.base.data(), h.base.size());
  put_u32(out + off::BEGIN_FRAME, h.begin_frame);
  put_u32(out + off::LAST_FRAME, h.last_frame);
  put_u32(out + off::FREE_FRAME, h.free_frame);
  put_u32(out + off::LAST_FREE_FRAME, h.last_free_frame);
  put_u32(out + off::END_FRAME, h.end_frame);
  put_u32(out + off::MAX_MSG, h.max_msg);
  put_u16(out + off::KEEP_DAYS, h.keep_days);
  put_u16(out + off::SZ_SQHDR, h.sz_sqhdr);
  std::memcpy(out + off::RSVD2, h.rsvd2.data(), h.rsvd2.size());
}

// Every default in BaseHeader is overwritten, so a wrong length or offset in the file reaches the
// caller as it stands.
BaseHeader decode_base_header(const uint8_t* in) {
  namespace off = base_offset;
  BaseHeader h;
  h.len = get_u16(in + off::LEN);
  h.rsvd1 = get_u16(in + off::RSVD1);
  h.num_msg = get_u32(in + off::NUM_MSG);
  h.high_msg = get_u32(in + off::HIGH_MSG);
  h.skip_msg = get_u32(in + off::SKIP_MSG);
  h.high_water = get_u32(in + off::HIGH_WATER);
  h.uid = get_u32(in + off::UID);
  std::memcpy(h.base.data(), in + off::BASE, h.base.size());
  h.begin_frame = get_u32(in + off::BEGIN_FRAME);
  h.last_frame = get_u32(in + off::LAST_FRAME);
  h.free_frame = get_u32(in + off::FREE_FRAME);
  h.last_free_frame = get_u32(in + off::LAST_FREE_FRAME);
  h.end_frame = get_u32(in + off::END_FRAME);
  h.max_msg = get_u32(in + off::MAX_MSG);
  h.keep_days = get_u16(in + off::KEEP_DAYS);
  h.sz_sqhdr = get_u16(in + off::SZ_SQHDR);
  std::memcpy(h.rsvd2.data(), in + off::RSVD2, h.rsvd2.size());
  return h;
}

void encode_frame_header(const FrameHeader& f, uint8_t* out) {
  namespace off = frame_offset;
  put_u32(out + off::ID, f.id);
  put_u32(out + off::NEXT_FRAME, f.next_frame);
  put_u32(out + off::PREV_FRAME, f.prev_frame);
  put_u32(out + off::FRAME_LENGTH, f.frame_length);
  put_u32(out + off::MSG_LENGTH, f.msg_length);
  put_u32(out + off::CLEN, f.clen);
  put_u16(out + off::FRAME_TYPE, f.frame_type);
  put_u16(out + off::RSVD, f.rsvd);
}

FrameHeader decode_frame_header(const uint8_t* in) {
  namespace off = frame_offset;
  FrameHeader f;
  // The stored id replaces the FRAME_ID default, so a damaged frame remains recognisable by its
  // id.
  f.id = get_u32(in + off::ID);
  f.next_frame = get_u32(in + off::NEXT_FRAME);
  f.prev_frame = get_u32(in + off::PREV_FRAME);
  f.frame_length = get_u32(in + off::FRAME_LENGTH);
  f.msg_length = get_u32(in + off::MSG_LENGTH);
  f.clen = get_u32(in + off::CLEN);
  f.frame_type = get_u16(in + off::FRAME_TYPE);
  f.rsvd = get_u16(in + off::RSVD);
  return f;
}

void encode_index_record(const IndexRecord& r, uint8_t* out) {
  put_u32(out + index_offset::OFS, r.ofs);
  put_u32(out + index_offset::UMSGID, r.umsgid);
  put_u32(out + index_offset::HASH, r.hash);
}

IndexRecord decode_index_record(const uint8_t* in) {
  // The values are matched to fields by position, so their order must follow the declaration of
  // IndexRecord.
  return IndexRecord{get_u32(in + index_offset::OFS), get_u32(in + index_offset::UMSGID),
                     get_u32(in + index_offset::HASH)};
}

uint32_t name_hash(const char* name, std::size_t size) {
  uint32_t h = 0;
  // Both limits are tested before name[i] is read, so a name that fills its field without a NUL is
  // not overrun.
  for (std::size_t i = 0; i < size && i < NAME_SIZE && name[i] != '\0'; ++i) {
    // Bytes from 0x80 up must count as 128 to 255; a signed char would subtract from the hash.
    auto c = static_cast<uint8_t>(name[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    // The shift drops the previous top nibble. "Ab" gives 0x61, then 0x610 + 0x62 = 0x672.
    h = (h << 4) + c;
    // Other readers fold the top nibble in without clearing it; so do we.
    const uint32_t top = h & 0xF0000000u;
    // For example, 0x20000001 becomes 0x20000021.
    if (top != 0) h |= top >> 24;
  }
  // Clearing bit 31 leaves it free for the read flag that index_hash adds.
  return h & 0x7FFFFFFFu;
}

// The result depends on the read bit as well as the name, so a stored hash goes stale when either
// changes.
uint32_t index_hash(const MessageHeader& header) {
  uint32_t h = name_hash(header.to, sizeof header.to);
  if ((header.attr & ATTR_READ) != 0) h |= INDEX_HASH_READ;
  return h;
}

}  // namespace tobrane::squish
