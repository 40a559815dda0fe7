// A span of messages from one read of the .sqd: where each lies, found through
// the numbering and checked before the read as a located message's record
// is, the read, then each frame and header checked as reader.cpp checks them.
#include "msgbase/message_span.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tobrane::squish {

namespace {

constexpr std::size_t LOCATED_SIZE = FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE;

// The stretch of the .sqd a span reads: from start to end, the headers of its
// messages lying there; limit is where the frame of the message after the
// span lies, when it lies further on.
struct Stretch {
  bool any = false;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t limit = UINT64_MAX;
};

// The record of a message, checked as Reader::read_location checks it before
// reading: a message that cannot be read at all gets its code here.
SpanMessage message_of(const Numbering::Entry* entry, uint32_t end_frame) {
  SpanMessage message;
  if (entry == nullptr) {
    message.code = StatusCode::not_found;  // the index no longer holds that record
    return message;
  }
  message.ofs = entry->ofs;
  message.umsgid = entry->umsgid;
  if (message.ofs == 0) {
    message.code = StatusCode::not_found;  // being written by another program
  } else if (message.ofs < BASE_HEADER_SIZE || uint64_t{message.ofs} + FRAME_HEADER_SIZE > end_frame) {
    message.code = StatusCode::corrupt;
  }
  return message;
}

// Takes message into the stretch when its header lies close enough behind
// the headers already in it; false when the span ends before it.
bool take_into(Stretch& stretch, SpanMessage& message, uint32_t end_frame, const SpanBounds& bounds) {
  if (message.code != StatusCode::ok) return true;
  const uint64_t end = std::min<uint64_t>(uint64_t{message.ofs} + LOCATED_SIZE, end_frame);
  if (!stretch.any) {
    stretch = Stretch{true, message.ofs, end};
  } else if (message.ofs < stretch.start || end > stretch.start + bounds.max_bytes ||
             message.ofs > stretch.end + bounds.max_gap) {
    if (message.ofs >= stretch.end) stretch.limit = message.ofs;
    return false;
  } else {
    stretch.end = std::max(stretch.end, end);
  }
  message.at = static_cast<std::size_t>(message.ofs - stretch.start);
  return true;
}

// The checks of Reader::read_location on the bytes read: got of them, from
// the stretch's start.
void check_read(SpanMessage& message, const uint8_t* bytes, std::size_t got, uint32_t end_frame) {
  const std::size_t want = std::min<uint64_t>(LOCATED_SIZE, end_frame - uint64_t{message.ofs});
  const std::size_t have = got > message.at ? std::min(want, got - message.at) : 0;
  if (have < FRAME_HEADER_SIZE) {
    message.code = StatusCode::corrupt;
    return;
  }
  message.frame = decode_frame_header(bytes + message.at);
  if (!message_frame_ok(message.ofs, message.frame, end_frame) || have != LOCATED_SIZE ||
      !header_umsgid_ok(bytes + message.at + FRAME_HEADER_SIZE, message.umsgid)) {
    message.code = StatusCode::corrupt;
    return;
  }
  message.text_held = message.at + FRAME_HEADER_SIZE + uint64_t{message.frame.msg_length} <= got;
}

}  // namespace

void read_span(AreaFiles& files, Numbering& numbering, uint32_t first, uint32_t last, const SpanBounds& bounds,
               MessageSpanData* out) {
  out->first = first;
  out->messages.clear();
  out->held = 0;
  Stretch stretch;
  uint32_t end_frame = 0;
  for (uint64_t number = first; number <= last && out->messages.size() < bounds.max_messages; ++number) {
    const Numbering::Entry* entry = nullptr;
    const Status found = numbering.find(files, static_cast<uint32_t>(number), &entry);
    if (number == first) {
      if (!found.ok()) {
        SpanMessage failed;
        failed.code = found.code();
        out->messages.push_back(failed);
        return;
      }
      end_frame = files.view().end_frame;
      out->position_valid_while = numbering.matching_epoch(files);
    } else if (!found.ok() || files.view().end_frame != end_frame ||
               numbering.matching_epoch(files) != out->position_valid_while) {
      // The numbering was read again and found the base changed: the next
      // span starts there, as a located message would.
      break;
    }
    SpanMessage message = message_of(entry, end_frame);
    if (!take_into(stretch, message, end_frame, bounds)) break;
    out->messages.push_back(message);
  }
  if (!stretch.any) return;
  if (bounds.texts) {
    stretch.end = std::max(stretch.end, std::min({uint64_t{end_frame}, stretch.start + bounds.max_bytes,
                                                  stretch.end + bounds.max_gap, stretch.limit}));
  }

  const auto size = static_cast<std::size_t>(stretch.end - stretch.start);
  if (out->bytes.size() < size) out->bytes.resize(size);
  const Status read = files.data().read_at(stretch.start, out->bytes.data(), size, &out->held);
  for (std::size_t i = 0; i < out->messages.size(); ++i) {
    SpanMessage& message = out->messages[i];
    if (message.code != StatusCode::ok) continue;
    if (!read.ok()) {
      // The failed read is the first read message's; the span ends with it.
      message.code = read.code();
      out->messages.resize(i + 1);
      out->held = 0;
      break;
    }
    check_read(message, out->bytes.data(), out->held, end_frame);
  }
}

MessageLocation location_in(const MessageSpanData& span, std::size_t i) {
  const SpanMessage& message = span.messages[i];
  MessageLocation location;
  location.number = span.first + static_cast<uint32_t>(i);
  location.position_valid_while = span.position_valid_while;
  location.ofs = message.ofs;
  location.umsgid = message.umsgid;
  location.frame = message.frame;
  std::memcpy(location.header_bytes.data(), span.header(i), MESSAGE_HEADER_SIZE);
  return location;
}

}  // namespace tobrane::squish
