// The whole-area checker, with the per-record checks of squish_format.h that
// the engine makes too.
#include "msgbase/checker.h"

#include <vector>

#include "msgbase/file.h"
#include "msgbase/squish_format.h"

namespace tobrane::squish {

Status check_area(const std::string& base_path) {
  File data;
  File index;
  Status status = File::open(base_path + ".sqd", File::Mode::read_only, &data);
  if (status.ok()) status = File::open(base_path + ".sqi", File::Mode::read_only, &index);
  if (!status.ok()) return status;
  auto bad = [](const File& file, const std::string& what) {
    return Status(StatusCode::corrupt, file.path() + ": " + what);
  };

  uint64_t data_size = 0;
  uint64_t index_size = 0;
  if (!(status = data.size(&data_size)).ok() || !(status = index.size(&index_size)).ok()) return status;
  if (data_size < BASE_HEADER_SIZE) return bad(data, "is shorter than its base header");
  uint8_t raw[BASE_HEADER_SIZE];
  status = data.read_exact(0, raw, sizeof raw);
  if (!status.ok()) return status;
  const BaseHeader h = decode_base_header(raw);
  status = check_base_header(h, data_size, index_size, data.path(), index.path());
  if (!status.ok()) return status;

  auto read_frame = [&](uint32_t ofs, FrameHeader* frame) -> Status {
    if (ofs < BASE_HEADER_SIZE || uint64_t{ofs} + FRAME_HEADER_SIZE > h.end_frame) {
      return bad(data, "links to " + std::to_string(ofs) + ", outside the frames");
    }
    uint8_t bytes[FRAME_HEADER_SIZE];
    Status s = data.read_exact(ofs, bytes, sizeof bytes);
    if (s.ok()) *frame = decode_frame_header(bytes);
    return s;
  };

  // The index: every record names a sound message frame, UMSGIDs rise.
  std::vector<uint32_t> offsets;
  offsets.reserve(h.num_msg);
  uint32_t previous_umsgid = 0;
  for (uint32_t n = 1; n <= h.num_msg; ++n) {
    uint8_t bytes[INDEX_RECORD_SIZE];
    status = index.read_exact(uint64_t{n - 1} * INDEX_RECORD_SIZE, bytes, sizeof bytes);
    if (!status.ok()) return status;
    const IndexRecord record = decode_index_record(bytes);
    if (n > 1 && record.umsgid <= previous_umsgid)
      return bad(index, "has UMSGIDs that do not rise at record " + std::to_string(n));
    previous_umsgid = record.umsgid;
    FrameHeader frame;
    status = read_frame(record.ofs, &frame);
    if (!status.ok()) return status;
    status = check_message_frame(data.path(), record.ofs, frame, h.end_frame);
    if (!status.ok()) return status;
    uint8_t header[MESSAGE_HEADER_SIZE];
    status = data.read_exact(uint64_t{record.ofs} + FRAME_HEADER_SIZE, header, sizeof header);
    if (!status.ok()) return status;
    status = check_header_umsgid(data.path(), record.ofs, header, record.umsgid);
    if (!status.ok()) return status;
    offsets.push_back(record.ofs);
  }
  // The message chain runs through the index's frames in number order. The
  // last frame's next_frame may dangle at end_frame after a crashed append.
  uint32_t at = h.begin_frame;
  uint32_t prev = 0;
  for (uint32_t n = 0; n < h.num_msg; ++n) {
    if (at != offsets[n])
      return bad(data, "has a message chain that leaves the index order at message " + std::to_string(n + 1));
    FrameHeader frame;
    status = read_frame(at, &frame);
    if (!status.ok()) return status;
    if (frame.prev_frame != prev) return bad(data, "has a broken prev_frame at " + std::to_string(at));
    prev = at;
    at = frame.next_frame;
    if (n + 1 == h.num_msg && at != 0 && at < h.end_frame)
      return bad(data, "has a message chain that goes on past last_frame");
  }
  if (h.num_msg == 0 ? (h.begin_frame != 0 || h.last_frame != 0) : prev != h.last_frame) {
    return bad(data, "has last_frame apart from the end of the message chain");
  }

  // The free chain, bounded by the number of frames the file can hold.
  const uint64_t max_steps = (uint64_t{h.end_frame} - BASE_HEADER_SIZE) / FRAME_HEADER_SIZE + 1;
  at = h.free_frame;
  prev = 0;
  for (uint64_t steps = 0; at != 0; ++steps) {
    if (steps >= max_steps) return bad(data, "has a cycle in its free chain");
    FrameHeader frame;
    status = read_frame(at, &frame);
    if (!status.ok()) return status;
    if (frame.id != FRAME_ID || frame.frame_type != FRAME_FREE)
      return bad(data, "has a free chain through a non-free frame");
    if (uint64_t{at} + FRAME_HEADER_SIZE + frame.frame_length > h.end_frame)
      return bad(data, "has a free frame past end_frame");
    if (frame.prev_frame != prev) return bad(data, "has a broken prev_frame in its free chain");
    prev = at;
    at = frame.next_frame;
  }
  if (prev != h.last_free_frame) return bad(data, "has last_free_frame apart from the end of the free chain");
  return Status::success();
}

}  // namespace tobrane::squish
