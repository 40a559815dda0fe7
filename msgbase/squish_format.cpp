// The Squish format in code: records encoded and decoded field by field,
// little-endian at the offsets of squish_format.h, the name hash, and the
// checks of one record against the files it lies in.
#include "msgbase/squish_format.h"

#include <cstdio>
#include <cstring>

#include "common/little_endian.h"

namespace tobrane::squish {

namespace {

// Takes 8 bytes at p: zone, net, node, point. get_address() must keep the same order.
void put_address(uint8_t* p, const NetAddress& a) {
  put_u16(p, a.zone);
  put_u16(p + 2, a.net);
  put_u16(p + 4, a.node);
  put_u16(p + 6, a.point);
}

NetAddress get_address(const uint8_t* p) {
  return NetAddress{get_u16(p), get_u16(p + 2), get_u16(p + 4), get_u16(p + 6)};
}

// Date first, then time, 4 bytes in all; get_stamp() mirrors it.
void put_stamp(uint8_t* p, const MsgStamp& s) {
  put_u16(p, s.date);
  put_u16(p + 2, s.time);
}

MsgStamp get_stamp(const uint8_t* p) {
  MsgStamp s;
  s.date = get_u16(p);
  s.time = get_u16(p + 2);
  return s;
}

std::string hex(uint32_t value) {
  // The text needs 10 characters and a terminator, so 16 bytes always hold it.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

Status corrupt(const std::string& path, const std::string& what) {
  return Status(StatusCode::corrupt, path + ": " + what);
}

}  // namespace

// out must have room for the whole base header. Reserved fields are written too, so bytes with no
// use here survive a decode followed by an encode.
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

// Takes any bytes as they are; check_base_header() decides whether the values can be used.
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

// Fills 28 bytes: six 32-bit fields and two 16-bit ones. The frame's contents start right after
// them.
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

// Judges nothing: lengths and links are raw until message_frame_ok() has passed them.
FrameHeader decode_frame_header(const uint8_t* in) {
  namespace off = frame_offset;
  FrameHeader f;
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

// Three 32-bit fields, 12 bytes a record. The hash is stored as given; index_hash() computes it.
void encode_index_record(const IndexRecord& r, uint8_t* out) {
  put_u32(out + index_offset::OFS, r.ofs);
  put_u32(out + index_offset::UMSGID, r.umsgid);
  put_u32(out + index_offset::HASH, r.hash);
}

IndexRecord decode_index_record(const uint8_t* in) {
  return IndexRecord{get_u32(in + index_offset::OFS), get_u32(in + index_offset::UMSGID),
                     get_u32(in + index_offset::HASH)};
}

void encode_message_header(const MessageHeader& h, uint8_t* out) {
  namespace off = message_header_offset;
  // Cleared first, so a byte that no field covers is written as zero and not as whatever the
  // buffer held.
  std::memset(out, 0, MESSAGE_HEADER_SIZE);
  put_u32(out + off::ATTR, h.attr);
  // The name fields are copied at full width, including bytes after a terminator.
  std::memcpy(out + off::FROM, h.from, sizeof h.from);
  std::memcpy(out + off::TO, h.to, sizeof h.to);
  std::memcpy(out + off::SUBJECT, h.subject, sizeof h.subject);
  put_address(out + off::ORIG, h.orig);
  put_address(out + off::DEST, h.dest);
  put_stamp(out + off::DATE_WRITTEN, h.date_written);
  put_stamp(out + off::DATE_ARRIVED, h.date_arrived);
  // Stored as its 16-bit two's complement pattern: -300 becomes 0xFED4, and the cast to int16_t in
  // decode_message_header() brings -300 back.
  put_u16(out + off::UTC_OFS, static_cast<uint16_t>(h.utc_ofs));
  put_u32(out + off::REPLYTO, h.replyto);
  for (std::size_t i = 0; i < h.replies.size(); ++i) put_u32(out + off::REPLIES + 4 * i, h.replies[i]);
  put_u32(out + off::UMSGID, h.umsgid);
  std::memcpy(out + off::FTS_DATE, h.fts_date, sizeof h.fts_date);
}

MessageHeader decode_message_header(const uint8_t* in) {
  namespace off = message_header_offset;
  MessageHeader h;
  h.attr = get_u32(in + off::ATTR);
  // No terminator is added: a name filling its field comes back without one, so readers must bound
  // it by the field size, as name_hash() does.
  std::memcpy(h.from, in + off::FROM, sizeof h.from);
  std::memcpy(h.to, in + off::TO, sizeof h.to);
  std::memcpy(h.subject, in + off::SUBJECT, sizeof h.subject);
  h.orig = get_address(in + off::ORIG);
  h.dest = get_address(in + off::DEST);
  h.date_written = get_stamp(in + off::DATE_WRITTEN);
  h.date_arrived = get_stamp(in + off::DATE_ARRIVED);
  h.utc_ofs = static_cast<int16_t>(get_u16(in + off::UTC_OFS));
  h.replyto = get_u32(in + off::REPLYTO);
  for (std::size_t i = 0; i < h.replies.size(); ++i) h.replies[i] = get_u32(in + off::REPLIES + 4 * i);
  h.umsgid = get_u32(in + off::UMSGID);
  std::memcpy(h.fts_date, in + off::FTS_DATE, sizeof h.fts_date);
  return h;
}

// Stops at a NUL, at size or at NAME_SIZE, whichever comes first, so an unterminated field is
// fine. An empty name hashes to 0. "Al" gives 0x61, then 0x610 + 0x6C = 0x67C, and "AL" gives the
// same.
uint32_t name_hash(const char* name, std::size_t size) {
  uint32_t h = 0;
  for (std::size_t i = 0; i < size && i < NAME_SIZE && name[i] != '\0'; ++i) {
    // Made unsigned first: where char is signed, a byte above 127 would otherwise be added as a
    // negative number.
    auto c = static_cast<uint8_t>(name[i]);
    // Folds ASCII letters only, whatever the locale, so the same bytes hash alike on every system.
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    h = (h << 4) + c;
    // Other readers fold the top nibble in without clearing it; so do we.
    const uint32_t top = h & 0xF0000000u;
    // The top nibble lands in bits 4 to 7: 0x61234507 has top 0x60000000, which shifts to 0x60 and
    // gives 0x61234567. Clearing the nibble as well would change the hashes of longer names and
    // miss records already in an index.
    if (top != 0) h |= top >> 24;
  }
  // The top bit is dropped here, before index_hash() adds the read mark.
  return h & 0x7FFFFFFFu;
}

// Depends on the addressee and the read attribute, so a change to either in a message header must
// also reach the hash in its index record.
uint32_t index_hash(const MessageHeader& header) {
  uint32_t h = name_hash(header.to, sizeof header.to);
  if ((header.attr & ATTR_READ) != 0) h |= INDEX_HASH_READ;
  return h;
}

bool in_frame_area(uint32_t offset, uint32_t end_frame) {
  // Zero is allowed because a chain link of 0 means no frame. end_frame itself is already outside.
  return offset == 0 || (offset >= BASE_HEADER_SIZE && offset < end_frame);
}

Status check_base_header(const BaseHeader& h, uint64_t data_size, uint64_t index_size, const std::string& data_path,
                         const std::string& index_path) {
  // Comes first, since a file this short cannot have supplied a whole header to judge.
  if (data_size < BASE_HEADER_SIZE) return corrupt(data_path, "is shorter than its base header");
  if (h.len < BASE_HEADER_SIZE) return corrupt(data_path, "has a base header length of " + std::to_string(h.len));
  // Must match exactly, because offsets inside a frame are computed with the constant and not with
  // this field.
  if (h.sz_sqhdr != FRAME_HEADER_SIZE) {
    return corrupt(data_path, "has a frame header size of " + std::to_string(h.sz_sqhdr));
  }
  if (h.num_msg != h.high_msg) return corrupt(data_path, "has num_msg and high_msg apart");
  // Widened before adding 1, or a uid of 0xFFFFFFFF would wrap to 0 and refuse every non-empty
  // base. With uid 5, six messages pass and seven fail.
  if (uint64_t{h.num_msg} > uint64_t{h.uid} + 1) return corrupt(data_path, "has more messages than UMSGIDs handed out");
  // The file may be longer than end_frame but not shorter. This must hold before the links below
  // are measured against end_frame.
  if (h.end_frame < BASE_HEADER_SIZE || h.end_frame > data_size) {
    return corrupt(data_path, "has end_frame " + std::to_string(h.end_frame) + " outside the file");
  }
  for (uint32_t link : {h.begin_frame, h.last_frame, h.free_frame, h.last_free_frame}) {
    if (!in_frame_area(link, h.end_frame)) return corrupt(data_path, "has a chain offset outside its frames");
  }
  // A longer index is accepted: 1000 messages need 12000 bytes, and anything beyond is not looked
  // at. The product is taken in 64 bits so that a huge num_msg cannot wrap.
  if (index_size < uint64_t{h.num_msg} * INDEX_RECORD_SIZE) {
    return corrupt(index_path, "holds fewer than " + std::to_string(h.num_msg) + " records");
  }
  return Status::success();
}

// Holds the chain header + clen <= msg_length <= frame_length, which the reader's length
// arithmetic rests on. At offset 1000, clen 62, msg_length 1000 and frame_length 1024 pass when
// end_frame is at least 1000 + 28 + 1024 = 2052. A frame may be longer than its message.
bool message_frame_ok(uint32_t ofs, const FrameHeader& frame, uint32_t end_frame) {
  return frame.id == FRAME_ID && frame.frame_type == FRAME_MESSAGE &&
         uint64_t{MESSAGE_HEADER_SIZE} + frame.clen <= frame.msg_length && frame.msg_length <= frame.frame_length &&
         uint64_t{ofs} + FRAME_HEADER_SIZE + frame.frame_length <= end_frame;
}

// Names the first condition that failed, in the order of message_frame_ok(). The last return is
// reached by elimination, so a condition added there needs its own branch here.
Status check_message_frame(const std::string& data_path, uint32_t ofs, const FrameHeader& frame, uint32_t end_frame) {
  if (message_frame_ok(ofs, frame, end_frame)) return Status::success();
  auto bad = [&](const std::string& what) { return corrupt(data_path, "frame at " + std::to_string(ofs) + " " + what); };
  if (frame.id != FRAME_ID) return bad("has a wrong id " + hex(frame.id));
  if (frame.frame_type != FRAME_MESSAGE) return bad("is not a message (type " + std::to_string(frame.frame_type) + ")");
  if (uint64_t{MESSAGE_HEADER_SIZE} + frame.clen > frame.msg_length) return bad("has control information past its message");
  if (frame.msg_length > frame.frame_length) return bad("holds a message longer than the frame");
  return bad("runs past end_frame");
}

// Works on the raw header bytes, without decoding the rest. A header whose attributes do not mark
// its UMSGID as valid passes with any umsgid, since there is nothing to compare.
bool header_umsgid_ok(const uint8_t* header, uint32_t umsgid) {
  return (get_u32(header + message_header_offset::ATTR) & ATTR_UMSGID_VALID) == 0 ||
         get_u32(header + message_header_offset::UMSGID) == umsgid;
}

Status check_header_umsgid(const std::string& data_path, uint32_t ofs, const uint8_t* header, uint32_t umsgid) {
  if (header_umsgid_ok(header, umsgid)) return Status::success();
  // Reached only when the header marks its UMSGID as valid, so the number quoted is one the
  // message really claims.
  return corrupt(data_path, "frame at " + std::to_string(ofs) + " holds UMSGID " +
                                std::to_string(get_u32(header + message_header_offset::UMSGID)) + ", the index says " +
                                std::to_string(umsgid));
}

}  // namespace tobrane::squish
