// A batch of new messages as a plain value, with no I/O: each message's
// frame header and message header encoded (its links and UMSGID are left to
// the commit, which learns under the lock where the frames go), followed by
// its control information and text, the frames back to back. A message
// larger than a group is a batch of one over the caller's bytes, uncopied.
// A caller that reads a text from elsewhere may put it straight into the
// batch's free room (text_room), where add() then takes it without a copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/status.h"
#include "file/file.h"
#include "msgbase/message_header.h"
#include "msgbase/squish_format.h"

namespace tobrane::squish {

constexpr std::size_t FRAME_AND_HEADER = FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE;

struct NewMessage {
  const MessageHeader* header;
  const uint8_t* control;
  uint32_t control_length;
  const uint8_t* text;
  uint32_t text_length;

  // Its frame, headers included; the size a frame may not pass is checked by check().
  uint64_t frame_size() const { return FRAME_AND_HEADER + uint64_t{control_length} + text_length; }
  // A new message must fit in a frame of a .sqd.
  Status check() const;
};

class AppendBatch {
 public:
  struct Entry {
    std::size_t at;       // where its frame starts among the batch's bytes
    uint32_t msg_length;  // its frame's payload
    uint32_t hash;        // its index hash
  };

  AppendBatch() = default;
  AppendBatch(const AppendBatch&) = delete;
  AppendBatch& operator=(const AppendBatch&) = delete;

  // Room for a whole group, had before anything changes.
  void reserve(std::size_t bytes, std::size_t messages);
  // Where the text of a next message without control information goes in
  // the reserved room, when length bytes of it fit there behind the others;
  // nullptr when they do not. Valid until the batch changes.
  uint8_t* text_room(std::size_t length);
  // Copies a message in, behind the others; a text already in its place
  // (text_room) stays where it is. REQUIRES: it fits in the reserved room.
  void add(const NewMessage& message);
  // REQUIRES: empty(). Becomes a batch of one over the message's own bytes,
  // which must stay until the commit is over.
  void set_single(const NewMessage& message);
  // REQUIRES: empty(). Becomes a batch of one over message i of group,
  // which must stay until the commit is over.
  void set_one_of(AppendBatch& group, std::size_t i);
  void clear();

  bool empty() const { return entries_.empty(); }
  std::size_t count() const { return entries_.size(); }
  std::size_t bytes() const { return size_; }  // copied in by add()
  const std::vector<Entry>& entries() const { return entries_; }

  // The frame header and message header of an entry, which the commit fills in.
  uint8_t* head(const Entry& entry) { return (borrowed_ ? heads_ : owned_.get()) + entry.at; }
  // What the commit writes at end_frame, in this order.
  const ConstBuffer* parts() const;
  std::size_t part_count() const { return borrowed_ ? part_count_ : 1; }

 private:
  // The message's frame header and message header, as far as they do not
  // depend on where it goes.
  static Entry encode_head(const NewMessage& message, uint8_t* head);

  // The frames added, size_ bytes of a room of capacity_; a plain array, since
  // a text is read into the room beyond size_ before it is added.
  std::unique_ptr<uint8_t[]> owned_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Entry> entries_;
  bool borrowed_ = false;
  uint8_t* heads_ = nullptr;
  std::array<uint8_t, FRAME_AND_HEADER> single_head_{};
  mutable std::array<ConstBuffer, 3> parts_{};
  std::size_t part_count_ = 0;
};

}  // namespace tobrane::squish
