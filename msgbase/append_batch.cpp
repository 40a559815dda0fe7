// The append batch: new messages encoded and gathered in memory, ready for
// one commit. Nothing here touches a file.
#include "msgbase/append_batch.h"

#include <cstring>

namespace tobrane::squish {

Status NewMessage::check() const {
  if (FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE + uint64_t{control_length} + text_length > MAX_DATA_FILE_SIZE) {
    return Status(StatusCode::too_large, "message too large for a Squish frame");
  }
  return Status::success();
}

AppendBatch::Entry AppendBatch::encode_head(const NewMessage& message, uint8_t* head) {
  Entry entry;
  entry.at = 0;
  entry.msg_length = static_cast<uint32_t>(MESSAGE_HEADER_SIZE + message.control_length + message.text_length);
  // Every header the engine writes says its UMSGID is valid.
  MessageHeader stored = *message.header;
  stored.attr |= ATTR_UMSGID_VALID;
  stored.umsgid = 0;
  entry.hash = index_hash(stored);
  FrameHeader frame;
  frame.frame_length = entry.msg_length;
  frame.msg_length = entry.msg_length;
  frame.clen = message.control_length;
  encode_frame_header(frame, head);
  encode_message_header(stored, head + FRAME_HEADER_SIZE);
  return entry;
}

void AppendBatch::reserve(std::size_t bytes, std::size_t messages) {
  if (capacity_ < bytes) {
    auto larger = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    if (size_ > 0) std::memcpy(larger.get(), owned_.get(), size_);
    owned_ = std::move(larger);
    capacity_ = bytes;
  }
  entries_.reserve(messages);
}

uint8_t* AppendBatch::text_room(std::size_t length) {
  if (borrowed_ || capacity_ - size_ < FRAME_AND_HEADER || capacity_ - size_ - FRAME_AND_HEADER < length) return nullptr;
  return owned_.get() + size_ + FRAME_AND_HEADER;
}

void AppendBatch::add(const NewMessage& message) {
  const std::size_t at = size_;
  uint8_t* head = owned_.get() + at;
  uint8_t* control = head + FRAME_AND_HEADER;
  uint8_t* text = control + message.control_length;
  // A text in the room lies at or beyond where it goes (the batch may have
  // been committed and emptied since): it moves first, before the control
  // information can cover it, and not at all when it is in place.
  if (message.text_length > 0 && message.text != text) std::memmove(text, message.text, message.text_length);
  if (message.control_length > 0) std::memcpy(control, message.control, message.control_length);
  Entry entry = encode_head(message, head);
  entry.at = at;
  size_ = at + FRAME_AND_HEADER + message.control_length + message.text_length;
  entries_.push_back(entry);
}

void AppendBatch::set_single(const NewMessage& message) {
  borrowed_ = true;
  heads_ = single_head_.data();
  entries_.push_back(encode_head(message, heads_));
  parts_ = {ConstBuffer{heads_, FRAME_AND_HEADER}, ConstBuffer{message.control, message.control_length},
            ConstBuffer{message.text, message.text_length}};
  part_count_ = 3;
}

void AppendBatch::set_one_of(AppendBatch& group, std::size_t i) {
  Entry entry = group.entries_[i];
  borrowed_ = true;
  heads_ = group.head(entry);
  parts_[0] = ConstBuffer{heads_, FRAME_HEADER_SIZE + std::size_t{entry.msg_length}};
  part_count_ = 1;
  entry.at = 0;
  entries_.push_back(entry);
}

void AppendBatch::clear() {
  size_ = 0;
  entries_.clear();
  borrowed_ = false;
  heads_ = nullptr;
  part_count_ = 0;
}

const ConstBuffer* AppendBatch::parts() const {
  if (!borrowed_) parts_[0] = ConstBuffer{owned_.get(), size_};
  return parts_.data();
}

}  // namespace tobrane::squish
