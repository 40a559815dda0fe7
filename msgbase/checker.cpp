// The whole-area checker, with the per-record checks of squish_format.h that
// the engine makes too.
#include "msgbase/checker.h"

#include <vector>

#include "file/file.h"
#include "msgbase/squish_format.h"

namespace tobrane::squish {

namespace {

// The open files of the area being checked and its base header.
class AreaCheck {
 public:
  Status open(FileEnv& env, const std::string& base_path);
  Status check_index(std::vector<uint32_t>* offsets);
  Status check_message_chain(const std::vector<uint32_t>& offsets);
  Status check_free_chain();

 private:
  // The path comes first in the text, so a failure names whichever of the two files broke the
  // rule.
  Status bad(const File& file, const std::string& what) const {
    return Status(StatusCode::corrupt, file.path() + ": " + what);
  }
  Status read_frame(uint32_t ofs, FrameHeader* frame);

  File data_;
  File index_;
  // Filled by open(); the other checks take their bounds and chain ends from it, so open() has to
  // succeed before they run.
  BaseHeader h_;
};

Status AreaCheck::open(FileEnv& env, const std::string& base_path) {
  Status status = File::open(base_path + ".sqd", File::Mode::read_only, &data_, nullptr, &env);
  if (status.ok()) status = File::open(base_path + ".sqi", File::Mode::read_only, &index_, nullptr, &env);
  if (!status.ok()) return status;
  uint64_t data_size = 0;
  uint64_t index_size = 0;
  if (!(status = data_.size(&data_size)).ok() || !(status = index_.size(&index_size)).ok()) return status;
  // Tested ahead of the read, so a cut-off file is reported as corrupt with this text and not as a
  // failed read.
  if (data_size < BASE_HEADER_SIZE) return bad(data_, "is shorter than its base header");
  uint8_t raw[BASE_HEADER_SIZE];
  status = data_.read_exact(0, raw, sizeof raw);
  if (!status.ok()) return status;
  h_ = decode_base_header(raw);
  return check_base_header(h_, data_size, index_size, data_.path(), index_.path());
}

// Reads the frame header at ofs once it is known to lie wholly between the base header and
// end_frame. The frame's id, type and length are left to the caller. A link of 0 is refused too,
// so a chain walk must stop at 0 by itself.
Status AreaCheck::read_frame(uint32_t ofs, FrameHeader* frame) {
  // The sum is taken in 64 bits: an ofs of 4294967295 would wrap to a small number in 32 bits and
  // pass.
  if (ofs < BASE_HEADER_SIZE || uint64_t{ofs} + FRAME_HEADER_SIZE > h_.end_frame) {
    return bad(data_, "links to " + std::to_string(ofs) + ", outside the frames");
  }
  uint8_t bytes[FRAME_HEADER_SIZE];
  Status s = data_.read_exact(ofs, bytes, sizeof bytes);
  if (s.ok()) *frame = decode_frame_header(bytes);
  return s;
}

// The index: every record names a sound message frame, UMSGIDs rise.
Status AreaCheck::check_index(std::vector<uint32_t>* offsets) {
  offsets->reserve(h_.num_msg);
  uint32_t previous_umsgid = 0;
  for (uint32_t n = 1; n <= h_.num_msg; ++n) {
    uint8_t bytes[INDEX_RECORD_SIZE];
    Status status = index_.read_exact(uint64_t{n - 1} * INDEX_RECORD_SIZE, bytes, sizeof bytes);
    if (!status.ok()) return status;
    const IndexRecord record = decode_index_record(bytes);
    // The first record has no predecessor, so it is exempt and may hold any value here. UMSGIDs 5,
    // 7, 7 fail at record 3, since equal ones do not rise.
    if (n > 1 && record.umsgid <= previous_umsgid)
      return bad(index_, "has UMSGIDs that do not rise at record " + std::to_string(n));
    previous_umsgid = record.umsgid;
    FrameHeader frame;
    status = read_frame(record.ofs, &frame);
    if (!status.ok()) return status;
    status = check_message_frame(data_.path(), record.ofs, frame, h_.end_frame);
    if (!status.ok()) return status;
    uint8_t header[MESSAGE_HEADER_SIZE];
    status = data_.read_exact(uint64_t{record.ofs} + FRAME_HEADER_SIZE, header, sizeof header);
    if (!status.ok()) return status;
    status = check_header_umsgid(data_.path(), record.ofs, header, record.umsgid);
    if (!status.ok()) return status;
    // Added only once the record has passed, so offsets[n - 1] belongs to message n and a
    // successful run leaves num_msg entries, which check_message_chain indexes without a test of
    // its own.
    offsets->push_back(record.ofs);
  }
  return Status::success();
}

// The message chain runs through the index's frames in number order. The
// last frame's next_frame may dangle at end_frame after a crashed append.
Status AreaCheck::check_message_chain(const std::vector<uint32_t>& offsets) {
  uint32_t at = h_.begin_frame;
  uint32_t prev = 0;
  for (uint32_t n = 0; n < h_.num_msg; ++n) {
    // This comparison also bounds the walk: each step must land on the next index offset, so a
    // looping chain cannot run longer than num_msg steps.
    if (at != offsets[n])
      return bad(data_, "has a message chain that leaves the index order at message " + std::to_string(n + 1));
    FrameHeader frame;
    Status status = read_frame(at, &frame);
    if (!status.ok()) return status;
    if (frame.prev_frame != prev) return bad(data_, "has a broken prev_frame at " + std::to_string(at));
    prev = at;
    at = frame.next_frame;
    // For the last message, 0 and anything from end_frame upward pass; only a link back into the
    // described frames is an error.
    if (n + 1 == h_.num_msg && at != 0 && at < h_.end_frame)
      return bad(data_, "has a message chain that goes on past last_frame");
  }
  // With no messages the loop never ran, so both ends must be 0. Otherwise prev holds the last
  // frame visited.
  if (h_.num_msg == 0 ? (h_.begin_frame != 0 || h_.last_frame != 0) : prev != h_.last_frame) {
    return bad(data_, "has last_frame apart from the end of the message chain");
  }
  return Status::success();
}

// The free chain, bounded by the number of frames the file can hold.
Status AreaCheck::check_free_chain() {
  // Frames cannot be closer together than one frame header, so this quotient limits how many fit.
  // With room for exactly 100 headers, max_steps is 101, and a walk still going after 101 frames
  // is called a cycle.
  const uint64_t max_steps = (uint64_t{h_.end_frame} - BASE_HEADER_SIZE) / FRAME_HEADER_SIZE + 1;
  uint32_t at = h_.free_frame;
  uint32_t prev = 0;
  for (uint64_t steps = 0; at != 0; ++steps) {
    if (steps >= max_steps) return bad(data_, "has a cycle in its free chain");
    FrameHeader frame;
    Status status = read_frame(at, &frame);
    if (!status.ok()) return status;
    if (frame.id != FRAME_ID || frame.frame_type != FRAME_FREE)
      return bad(data_, "has a free chain through a non-free frame");
    // frame_length comes from the file and may be huge, so this sum is 64-bit as well.
    if (uint64_t{at} + FRAME_HEADER_SIZE + frame.frame_length > h_.end_frame)
      return bad(data_, "has a free frame past end_frame");
    if (frame.prev_frame != prev) return bad(data_, "has a broken prev_frame in its free chain");
    prev = at;
    at = frame.next_frame;
  }
  // An empty chain leaves prev at 0, so last_free_frame must then be 0 too.
  if (prev != h_.last_free_frame) return bad(data_, "has last_free_frame apart from the end of the free chain");
  return Status::success();
}

}  // namespace

Status check_area(FileEnv& env, const std::string& base_path) {
  AreaCheck check;
  std::vector<uint32_t> offsets;
  Status status = check.open(env, base_path);
  // The order matters: open() supplies the base header, and check_index() the offsets the message
  // chain is compared with. The first failure is the one returned, and later checks are skipped.
  if (status.ok()) status = check.check_index(&offsets);
  if (status.ok()) status = check.check_message_chain(offsets);
  if (status.ok()) status = check.check_free_chain();
  return status;
}

}  // namespace tobrane::squish
