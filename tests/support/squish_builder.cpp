/*
 * Collects message and free frames through chained calls and lays them out as bytes only when
 * data() or index() is called; write() stores both results. Frame offsets start at 256, after the
 * base header, and grow by 28 bytes of frame header plus the frame's length. The offset methods,
 * data() and index() each repeat that sum, so a change to one must reach the others or offsets
 * stop matching the bytes.
 */
#include "tests/support/squish_builder.h"

#include <cstdio>
#include <stdexcept>

namespace tobrane::test {

namespace {

// Each character, with ASCII capitals lowered, is added after shifting the hash left four bits:
// "All" gives 0x61, 0x67C, then 0x682C. Stops at a NUL or after 36 characters, the width of the
// name field that data() writes.
uint32_t hash_name(const std::string& name) {
  uint32_t h = 0;
  for (std::size_t i = 0; i < name.size() && i < 36 && name[i] != '\0'; ++i) {
    auto c = static_cast<uint8_t>(name[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    h = (h << 4) + c;
    // The top four bits are folded into bits 4 to 7 and may stay set, because the next shift
    // pushes them out.
    if ((h & 0xF0000000u) != 0) h |= (h & 0xF0000000u) >> 24;
  }
  // Bit 31 stays clear so that index() can use it as a flag.
  return h & 0x7FFFFFFFu;
}

// Cuts text at width and adds no NUL: the field's end comes from the zeros already in the buffer,
// and text of full width has none.
void put_text(std::string& bytes, std::size_t at, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < text.size() && i < width; ++i) bytes[at + i] = text[i];
}

// Slack is left out, so callers add it to get the frame's full length.
uint32_t payload_length(const BuiltMessage& m) {
  return static_cast<uint32_t>(238 + m.control.size() + m.text.size());
}

}  // namespace

void put_le16(std::string& bytes, std::size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void put_le32(std::string& bytes, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t get_le32(const std::string& bytes, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes.at(at + i));
  return value;
}

// Skips everything that is not a hex digit, even between the two digits of a byte; high is -1
// while no first digit waits.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::runtime_error("odd number of hex digits");
  return bytes;
}

std::string to_hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(bytes[i]));
    out += two;
    out += (i % 16 == 15) ? '\n' : ' ';
  }
  return out;
}

// An explicit UMSGID also moves the counter: after 10, the next message without one gets 11. A
// lower number moves it back.
SquishBuilder& SquishBuilder::message(const BuiltMessage& message) {
  Frame frame{false, message, 0, message.umsgid != 0 ? message.umsgid : next_umsgid_};
  next_umsgid_ = frame.umsgid + 1;
  frames_.push_back(frame);
  return *this;
}

SquishBuilder& SquishBuilder::free_frame(uint32_t frame_length) {
  frames_.push_back(Frame{true, {}, frame_length, 0});
  return *this;
}

SquishBuilder& SquishBuilder::extra_index_record(uint32_t ofs, uint32_t umsgid, uint32_t hash) {
  std::string record(12, '\0');
  put_le32(record, 0, ofs);
  put_le32(record, 4, umsgid);
  put_le32(record, 8, hash);
  extra_index_ += record;
  return *this;
}

SquishBuilder& SquishBuilder::uid(uint32_t value) {
  uid_ = value;
  return *this;
}

SquishBuilder& SquishBuilder::high_water(uint32_t value) {
  high_water_ = value;
  return *this;
}

SquishBuilder& SquishBuilder::purge_settings(uint32_t skip_msg, uint32_t max_msg, uint16_t keep_days) {
  skip_msg_ = skip_msg;
  max_msg_ = max_msg;
  keep_days_ = keep_days;
  return *this;
}

// Counts messages only, but adds up the length of free frames too. With n of 0 or past the last
// message it throws.
uint32_t SquishBuilder::message_offset(std::size_t n) const {
  uint32_t at = 256;
  std::size_t seen = 0;
  for (const Frame& f : frames_) {
    if (!f.is_free && ++seen == n) return at;
    at += 28 + (f.is_free ? f.free_length : payload_length(f.message) + f.message.slack);
  }
  throw std::runtime_error("no such message");
}

uint32_t SquishBuilder::free_offset(std::size_t k) const {
  uint32_t at = 256;
  std::size_t seen = 0;
  for (const Frame& f : frames_) {
    if (f.is_free && ++seen == k) return at;
    at += 28 + (f.is_free ? f.free_length : payload_length(f.message) + f.message.slack);
  }
  throw std::runtime_error("no such free frame");
}

uint32_t SquishBuilder::message_umsgid(std::size_t n) const {
  std::size_t seen = 0;
  for (const Frame& f : frames_) {
    if (!f.is_free && ++seen == n) return f.umsgid;
  }
  throw std::runtime_error("no such message");
}

// Works in two passes, since a frame's forward link needs the offset of a later frame: the first
// collects offsets and the file size, the second writes.
std::string SquishBuilder::data() const {
  std::vector<uint32_t> messages;
  std::vector<uint32_t> frees;
  uint32_t at = 256;
  for (const Frame& f : frames_) {
    (f.is_free ? frees : messages).push_back(at);
    at += 28 + (f.is_free ? f.free_length : payload_length(f.message) + f.message.slack);
  }
  const uint32_t end_frame = at;
  std::string bytes(end_frame, '\0');

  put_le16(bytes, 0, 256);
  put_le32(bytes, 4, static_cast<uint32_t>(messages.size()));
  put_le32(bytes, 8, static_cast<uint32_t>(messages.size()));
  put_le32(bytes, 12, skip_msg_);
  put_le32(bytes, 16, high_water_);
  put_le32(bytes, 20, uid_ != 0 ? uid_ : next_umsgid_);
  put_text(bytes, 24, "ignored name", 80);
  put_le32(bytes, 104, messages.empty() ? 0 : messages.front());
  put_le32(bytes, 108, messages.empty() ? 0 : messages.back());
  put_le32(bytes, 112, frees.empty() ? 0 : frees.front());
  put_le32(bytes, 116, frees.empty() ? 0 : frees.back());
  put_le32(bytes, 120, end_frame);
  put_le32(bytes, 124, max_msg_);
  put_le16(bytes, 128, keep_days_);
  put_le16(bytes, 130, 28);

  std::size_t m = 0;
  std::size_t k = 0;
  at = 256;
  for (const Frame& f : frames_) {
    const std::vector<uint32_t>& chain = f.is_free ? frees : messages;
    // Position within the frame's own chain: for message, free, message, the second message gets 1
    // and its back link jumps over the free frame.
    const std::size_t i = f.is_free ? k++ : m++;
    put_le32(bytes, at + 0, 0xAFAE4453u);
    put_le32(bytes, at + 4, i + 1 < chain.size() ? chain[i + 1] : 0);
    put_le32(bytes, at + 8, i > 0 ? chain[i - 1] : 0);
    if (f.is_free) {
      put_le32(bytes, at + 12, f.free_length);
      put_le16(bytes, at + 24, 1);
      // Deleted messages keep their old bytes; make them visible garbage.
      for (uint32_t j = 0; j < f.free_length; ++j) bytes[at + 28 + j] = static_cast<char>(0xEE);
      at += 28 + f.free_length;
      continue;
    }
    const BuiltMessage& msg = f.message;
    const uint32_t msg_length = payload_length(msg);
    put_le32(bytes, at + 12, msg_length + msg.slack);
    put_le32(bytes, at + 16, msg_length);
    put_le32(bytes, at + 20, static_cast<uint32_t>(msg.control.size()));
    const std::size_t h = at + 28;
    // Without umsgid_in_header this flag is not added and the number below is not written, though
    // index() still records it.
    put_le32(bytes, h + 0, msg.attr | (msg.umsgid_in_header ? 0x20000u : 0));
    put_text(bytes, h + 4, msg.from, 36);
    put_text(bytes, h + 40, msg.to, 36);
    put_text(bytes, h + 76, msg.subject, 72);
    if (msg.umsgid_in_header) put_le32(bytes, h + 214, f.umsgid);
    put_text(bytes, h + 218, "01 Jan 99  00:00:00", 20);
    // Replaces exactly as many bytes as it inserts, so the buffer keeps its size and later offsets
    // hold.
    bytes.replace(h + 238, msg.control.size(), msg.control);
    bytes.replace(h + 238 + msg.control.size(), msg.text.size(), msg.text);
    for (uint32_t j = 0; j < msg.slack; ++j) bytes[h + msg_length + j] = static_cast<char>(0xDD);
    at += 28 + msg_length + msg.slack;
  }
  return bytes;
}

// Free frames get no record but still move the offset.
std::string SquishBuilder::index() const {
  std::string bytes;
  uint32_t at = 256;
  for (const Frame& f : frames_) {
    if (!f.is_free) {
      std::string record(12, '\0');
      put_le32(record, 0, at);
      put_le32(record, 4, f.umsgid);
      put_le32(record, 8, hash_name(f.message.to) | ((f.message.attr & 0x4) != 0 ? 0x80000000u : 0));
      bytes += record;
    }
    at += 28 + (f.is_free ? f.free_length : payload_length(f.message) + f.message.slack);
  }
  return bytes + extra_index_;
}

void SquishBuilder::write(const fs::path& base) const {
  write_file(base.string() + ".sqd", data());
  write_file(base.string() + ".sqi", index());
}

}  // namespace tobrane::test
