/*
 * Converts a message header between the MessageHeader struct and its fixed-size stored record.
 * Encoding and decoding mirror each other field by field at the offsets in message_header_offset,
 * so the struct's padding and member order never reach the disk. A field added to one must be
 * added to the other, or it is lost on a rewrite. No values are checked here.
 */
#include <cstring>

#include "common/little_endian.h"
#include "msgbase/msgapi.h"

namespace tobrane {

namespace {

void put_address(uint8_t* p, const NetAddress& a) {
  put_u16(p, a.zone);
  put_u16(p + 2, a.net);
  put_u16(p + 4, a.node);
  put_u16(p + 6, a.point);
}

NetAddress get_address(const uint8_t* p) {
  // The values fill NetAddress in declaration order, so reordering its members would swap them
  // silently.
  return NetAddress{get_u16(p), get_u16(p + 2), get_u16(p + 4), get_u16(p + 6)};
}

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

}  // namespace

void encode_message_header(const MessageHeader& h, uint8_t* out) {
  namespace off = message_header_offset;
  // Callers may pass an uninitialised buffer of MESSAGE_HEADER_SIZE bytes; clearing it keeps stray
  // memory out of the record.
  std::memset(out, 0, MESSAGE_HEADER_SIZE);
  put_u32(out + off::ATTR, h.attr);
  std::memcpy(out + off::FROM, h.from, sizeof h.from);
  std::memcpy(out + off::TO, h.to, sizeof h.to);
  std::memcpy(out + off::SUBJECT, h.subject, sizeof h.subject);
  put_address(out + off::ORIG, h.orig);
  put_address(out + off::DEST, h.dest);
  put_stamp(out + off::DATE_WRITTEN, h.date_written);
  put_stamp(out + off::DATE_ARRIVED, h.date_arrived);
  // Stored as its 16-bit pattern: -60 goes out as 65476, and the cast in decoding brings back -60.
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
  // The whole field is copied, so a text of 36 characters arrives without a terminator and must be
  // read with its length bounded.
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

// Ties the last field's end to the record size, so a shifted offset fails the build. The 20 is
// written out and has to follow the size of fts_date.
static_assert(message_header_offset::FTS_DATE + 20 == MESSAGE_HEADER_SIZE);

}  // namespace tobrane
