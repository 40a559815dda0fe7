// The reader: messages located through the numbering and read from the .sqd,
// every frame checked before it is used.
#include "msgbase/reader.h"

#include <algorithm>
#include <cstring>

namespace tobrane::squish {

namespace {
// How much of the .sqd a located message reads ahead.
constexpr std::size_t READ_AHEAD = 64 * 1024;
}  // namespace

// Nothing is stored in out until the offset, the frame and the UMSGID have all passed their
// checks. number and position_valid_while are left alone; locate() sets them.
Status Reader::read_location(AreaFiles& files, uint32_t ofs, uint32_t umsgid, bool fresh, MessageLocation* out) {
  File& data = files.data();
  const uint32_t end_frame = files.view().end_frame;
  // Tested before the range check, which would otherwise report a zero offset as corruption.
  if (ofs == 0) return Status(StatusCode::not_found, data.path() + ": the message is being written by another program");
  // Added in 64 bits: an ofs near the 32-bit limit would wrap and seem to lie inside.
  if (ofs < BASE_HEADER_SIZE || uint64_t{ofs} + FRAME_HEADER_SIZE > end_frame) {
    return files.corrupt(files.index(), "points at " + std::to_string(ofs) + ", outside the frames");
  }
  uint8_t raw[FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE];
  std::size_t got = 0;
  // Close to end_frame fewer than the full 266 bytes may remain; with 100 left, want is 100. The
  // check above guarantees at least a whole frame header.
  const std::size_t want = std::min<uint64_t>(sizeof raw, end_frame - uint64_t{ofs});
  Status status = fresh ? data.read_at(ofs, raw, want, &got) : read_frame_start(files, ofs, raw, want, &got);
  if (!status.ok()) return status;
  if (got < FRAME_HEADER_SIZE) return files.corrupt(data, "ends inside the frame at " + std::to_string(ofs));
  const FrameHeader frame = decode_frame_header(raw);
  // The quick test comes first, so the error text is built only for a bad frame.
  if (!message_frame_ok(ofs, frame, end_frame)) return check_message_frame(data.path(), ofs, frame, end_frame);
  // A frame that passed holds at least a message header before end_frame, so want was the full
  // size; a short read here means the file ends before end_frame.
  if (got != sizeof raw) return files.corrupt(data, "ends inside the frame at " + std::to_string(ofs));
  if (!header_umsgid_ok(raw + FRAME_HEADER_SIZE, umsgid)) {
    return check_header_umsgid(data.path(), ofs, raw + FRAME_HEADER_SIZE, umsgid);
  }
  out->ofs = ofs;
  out->umsgid = umsgid;
  out->frame = frame;
  std::memcpy(out->header_bytes.data(), raw + FRAME_HEADER_SIZE, MESSAGE_HEADER_SIZE);
  return Status::success();
}

// The first want bytes of the frame at ofs (want stays within end_frame),
// from the bytes read ahead when they hold them and the scan goes forward,
// else with one read of up to READ_AHEAD bytes that the next frames will
// likely come from.
Status Reader::read_frame_start(AreaFiles& files, uint32_t ofs, uint8_t* out, std::size_t want, std::size_t* got) {
  *got = 0;
  if (ahead_generation_ != files.generation()) ahead_size_ = 0;
  // With 65536 bytes held from offset 1000, a request for 266 bytes at 2000 ends at 2266, below
  // 66536, and is copied from index 1000. ahead_next_ then becomes 2001, so asking for the same
  // frame again reads the file.
  if (ofs >= ahead_next_ && ofs >= ahead_at_ && uint64_t{ofs} + want <= ahead_at_ + ahead_size_) {
    std::memcpy(out, ahead_.data() + (ofs - ahead_at_), want);
    *got = want;
    ahead_next_ = uint64_t{ofs} + 1;
    return Status::success();
  }
  if (ahead_.size() < READ_AHEAD) ahead_.resize(READ_AHEAD);
  const std::size_t size = std::min<uint64_t>(READ_AHEAD, files.view().end_frame - uint64_t{ofs});
  // Emptied before the read, which may overwrite the buffer and then fail; old bytes must not be
  // served under the old ahead_at_.
  ahead_size_ = 0;
  ahead_generation_ = files.generation();
  Status status = files.data().read_at(ofs, ahead_.data(), std::max(size, want), &ahead_size_);
  if (!status.ok()) {
    ahead_size_ = 0;
    return status;
  }
  ahead_at_ = ofs;
  ahead_next_ = uint64_t{ofs} + 1;
  *got = std::min(want, ahead_size_);
  std::memcpy(out, ahead_.data(), *got);
  return Status::success();
}

void Reader::release() {
  // Swapping with an empty vector gives the memory back, which clear() need not do. The next
  // read_frame_start() sizes the buffer again.
  std::vector<uint8_t>().swap(ahead_);
  ahead_size_ = 0;
}

// Message numbers start at 1. On failure out may already hold a location, but without its number.
Status Reader::locate(AreaFiles& files, Numbering& numbering, uint32_t number, MessageLocation* out) {
  if (number == 0 || number > numbering.count()) {
    return Status(StatusCode::not_found, files.base_path() + " has no message " + std::to_string(number));
  }
  const Numbering::Entry* entry = nullptr;
  Status status = numbering.find(files, number, &entry);
  if (!status.ok()) return status;
  // find() can succeed without an entry, so the pointer needs its own test.
  if (entry == nullptr) return Status(StatusCode::not_found, files.index().path() + " no longer holds that record");
  status = read_location(files, entry->ofs, entry->umsgid, false, out);
  if (!status.ok()) return status;
  out->number = number;
  out->position_valid_while = numbering.matching_epoch(files);
  return Status::success();
}

Status Reader::read_control(AreaFiles& files, const MessageLocation& message, uint32_t size, uint8_t* out,
                            uint32_t* got) {
  *got = 0;
  // Control information follows the message header directly and is clen bytes long; a larger size
  // is cut to that.
  const uint32_t length = std::min(size, message.frame.clen);
  if (length == 0) return Status::success();
  Status status = files.data().read_exact(uint64_t{message.ofs} + FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE, out, length);
  if (status.ok()) *got = length;
  return status;
}

Status Reader::read_text(AreaFiles& files, const MessageLocation& message, uint32_t offset, uint32_t size, uint8_t* out,
                         uint32_t* got) {
  *got = 0;
  // Cannot wrap for a message from read_location(), which checked that the header and clen fit in
  // msg_length. With msg_length 1000 and clen 62 the text is 700 bytes, so offset 650 and size 100
  // give 50 bytes.
  const uint32_t text_length = message.text_length();
  // Reading at or past the end is a success with got at 0, so a caller can read in pieces until
  // nothing comes.
  if (offset >= text_length) return Status::success();
  const uint32_t length = std::min(size, text_length - offset);
  if (length == 0) return Status::success();
  const uint64_t at = uint64_t{message.ofs} + FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE + message.frame.clen + offset;
  Status status = files.data().read_exact(at, out, length);
  if (status.ok()) *got = length;
  return status;
}

}  // namespace tobrane::squish
