// Reading a span of messages at once: the frames and message headers of
// consecutive numbers, and the texts that lie among them, from one read of
// the .sqd, where locating them one by one costs a read (or a look into the
// bytes read ahead) and a copy each. Each message is checked as a located one
// is (reader.h), with the same result; a message whose frame lies far from
// the one before it, or behind the span's start, begins the next span, so that
// the bytes between headers that lie far apart are not read at all. Nothing
// is kept between spans: every span is read from the file, under the lock when
// the caller holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/status.h"
#include "msgbase/area_files.h"
#include "msgbase/numbering.h"
#include "msgbase/reader.h"
#include "msgbase/squish_format.h"

namespace tobrane::squish {

// How much one span reads at most, how far apart two headers may lie in it,
// and how many messages it holds at most (those that cannot be located take
// no bytes). With texts, the read goes on past the last header by up to
// max_gap, so that the last message's text is held too when it is not long.
struct SpanBounds {
  std::size_t max_bytes = 128 * 1024;
  std::size_t max_gap = 16 * 1024;
  std::size_t max_messages = 4096;
  bool texts = false;
};

// One message of a span.
struct SpanMessage {
  StatusCode code = StatusCode::ok;  // ok, or why it cannot be located
  uint32_t ofs = 0;
  uint32_t umsgid = 0;
  FrameHeader frame;
  std::size_t at = 0;      // where its frame starts in the span's bytes
  bool text_held = false;  // its whole message (control information, text) lies in the bytes too
};

struct MessageSpanData {
  uint32_t first = 0;  // the number of messages[0]
  std::vector<SpanMessage> messages;
  // The .sqd from the first frame read on, held bytes of it; the vector
  // only grows, so that a scan's spans reuse it.
  std::vector<uint8_t> bytes;
  std::size_t held = 0;
  // The epoch of the files under which message n was record n of the .sqi
  // when the span was read, or 0 (numbering.h).
  uint64_t position_valid_while = 0;

  const uint8_t* header(std::size_t i) const { return bytes.data() + messages[i].at + FRAME_HEADER_SIZE; }
  // The text of a message whose text is held.
  const uint8_t* text(std::size_t i) const { return header(i) + MESSAGE_HEADER_SIZE + messages[i].frame.clen; }
  uint32_t text_length(std::size_t i) const {
    const FrameHeader& frame = messages[i].frame;
    return frame.msg_length - static_cast<uint32_t>(MESSAGE_HEADER_SIZE) - frame.clen;
  }
};

// Reads messages first, first + 1, ... up to last (which the numbering has)
// into out: at least message first, whose failure (a record or frame that
// breaks the format, or a read that failed) is its own, and then as many as
// one read within bounds holds. Memory running out throws std::bad_alloc, as
// elsewhere in the engine.
void read_span(AreaFiles& files, Numbering& numbering, uint32_t first, uint32_t last, const SpanBounds& bounds,
               MessageSpanData* out);

// Message i of a span (located: its code ok) as if it had been located alone.
MessageLocation location_in(const MessageSpanData& span, std::size_t i);

}  // namespace tobrane::squish
