// Reading messages: locating one through the numbering (its frame header and
// message header in one read), its control information and its text, with
// the .sqd read ahead so that a scan of messages lying one after the other
// reads the file in large pieces.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/status.h"
#include "msgbase/area_files.h"
#include "msgbase/numbering.h"
#include "msgbase/squish_format.h"

namespace tobrane::squish {

// One message as found through the index: where it lies and its 238 header
// bytes as last read.
struct MessageLocation {
  uint32_t text_length() const { return frame.msg_length - static_cast<uint32_t>(MESSAGE_HEADER_SIZE) - frame.clen; }

  uint32_t number = 0;
  // number is the message's record in the .sqi while the files' epoch stays
  // at this value; 0 when that is not known.
  uint64_t position_valid_while = 0;
  uint32_t ofs = 0;
  uint32_t umsgid = 0;
  FrameHeader frame;
  std::array<uint8_t, MESSAGE_HEADER_SIZE> header_bytes{};
};

class Reader {
 public:
  // Finds message number and reads its frame and message header.
  Status locate(AreaFiles& files, Numbering& numbering, uint32_t number, MessageLocation* out);
  // Reads the frame at ofs, checked, which must hold the message with umsgid.
  // fresh reads from the file itself, as a change must: nothing read ahead
  // decides a write.
  Status read_location(AreaFiles& files, uint32_t ofs, uint32_t umsgid, bool fresh, MessageLocation* out);
  // Reads up to size bytes of the message's control information or text.
  Status read_control(AreaFiles& files, const MessageLocation& message, uint32_t size, uint8_t* out, uint32_t* got);
  Status read_text(AreaFiles& files, const MessageLocation& message, uint32_t offset, uint32_t size, uint8_t* out,
                   uint32_t* got);
  // Frees the bytes read ahead; the next frame is read afresh.
  void release();

 private:
  Status read_frame_start(AreaFiles& files, uint32_t ofs, uint8_t* out, std::size_t want, std::size_t* got);

  // Bytes of the .sqd read ahead when a message was located. They serve only
  // frames further on than the last one they served: one pass, as if its
  // headers had been read a little earlier. A scan that goes back reads
  // afresh, and they serve only while the files' generation stays.
  std::vector<uint8_t> ahead_;
  uint64_t ahead_generation_ = 0;
  uint64_t ahead_at_ = 0;
  std::size_t ahead_size_ = 0;  // bytes of ahead_ that hold the file from ahead_at_
  uint64_t ahead_next_ = 0;     // the lowest offset they may still serve
};

}  // namespace tobrane::squish
