// Builds Squish bases byte by byte, as another program would have written
// them, straight from the format's offsets (not through the engine's own
// encoders, so that a layout mistake in the engine cannot hide in both).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tobrane::test {

struct BuiltMessage {
  uint32_t attr = 0;
  std::string from = "Sender";
  std::string to = "All";
  std::string subject = "Subject";
  std::string control;  // raw bytes, counted by clen
  std::string text;     // raw bytes, written as given (a final NUL only if present)
  uint32_t umsgid = 0;  // 0: the next free one
  bool umsgid_in_header = true;  // sets attr 0x20000 and the header's umsgid
  uint32_t slack = 0;   // frame_length beyond msg_length
};

inline BuiltMessage with_text(const std::string& text, uint32_t umsgid = 0) {
  BuiltMessage m;
  m.text = text;
  m.umsgid = umsgid;
  return m;
}

class SquishBuilder {
 public:
  // Frames lie in the file in the order they are added.
  SquishBuilder& message(const BuiltMessage& message);
  SquishBuilder& free_frame(uint32_t frame_length);
  // Records appended to the .sqi beyond num_msg.
  SquishBuilder& extra_index_record(uint32_t ofs, uint32_t umsgid, uint32_t hash);
  SquishBuilder& uid(uint32_t value);
  SquishBuilder& high_water(uint32_t value);
  SquishBuilder& purge_settings(uint32_t skip_msg, uint32_t max_msg, uint16_t keep_days);

  std::string data() const;
  std::string index() const;
  void write(const fs::path& base) const;  // base + ".sqd" and ".sqi"

  // Offset of the frame of message number n (1-based) and of free frame k.
  uint32_t message_offset(std::size_t n) const;
  uint32_t free_offset(std::size_t k) const;
  uint32_t message_umsgid(std::size_t n) const;

 private:
  struct Frame {
    bool is_free;
    BuiltMessage message;
    uint32_t free_length;
    uint32_t umsgid;
  };
  std::vector<Frame> frames_;
  std::string extra_index_;
  uint32_t next_umsgid_ = 1;
  uint32_t uid_ = 0;  // 0: one past the last UMSGID
  uint32_t high_water_ = 0;
  uint32_t skip_msg_ = 0;
  uint32_t max_msg_ = 0;
  uint16_t keep_days_ = 0;
};

// Little helpers for byte strings in tests.
void put_le16(std::string& bytes, std::size_t at, uint16_t value);
void put_le32(std::string& bytes, std::size_t at, uint32_t value);
uint32_t get_le32(const std::string& bytes, std::size_t at);
// "00 01 ab" style hex, blanks and line breaks ignored.
std::string from_hex(const std::string& hex);
std::string to_hex(const std::string& bytes);

}  // namespace tobrane::test
