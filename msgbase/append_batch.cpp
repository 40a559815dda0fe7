// The append batch: new messages encoded and gathered in memory, ready for
// one commit. Nothing here touches a file.
#include "msgbase/append_batch.h"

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
  owned_.reserve(bytes);
  entries_.reserve(messages);
}

void AppendBatch::add(const NewMessage& message) {
  const std::size_t at = owned_.size();
  uint8_t head[FRAME_AND_HEADER];
  Entry entry = encode_head(message, head);
  entry.at = at;
  owned_.insert(owned_.end(), head, head + sizeof head);
  owned_.insert(owned_.end(), message.control, message.control + message.control_length);
  owned_.insert(owned_.end(), message.text, message.text + message.text_length);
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
  owned_.clear();
  entries_.clear();
  borrowed_ = false;
  heads_ = nullptr;
  part_count_ = 0;
}

const ConstBuffer* AppendBatch::parts() const {
  if (!borrowed_) parts_[0] = ConstBuffer{owned_.data(), owned_.size()};
  return parts_.data();
}

}  // namespace tobrane::squish
