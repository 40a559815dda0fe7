// The Squish engine: one open area (its .sqd and .sqi), message numbering,
// appends, header rewrites and the high-water mark. The Message-API boundary
// (msgapi.cpp) is a thin layer over this class.
//
// Numbering. An open area numbers its messages 1..message_count() as the index
// stood when the area first needed it, plus the messages it appended itself.
// Another program's changes do not renumber an open area behind its caller's
// back: every write verifies under the lock that its target is still the
// message it was, and fails when it is not.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/file.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish_layout.h"
#include "msgbase/status.h"

namespace tobrane::squish {

class LockGuard;

// One message as found through the index: where it lies and its 238 header
// bytes, read with one read when the message is opened.
struct MessageLocation {
  uint32_t number = 0;
  // number is the message's record in the .sqi for as long as the area's
  // foreign_changes() stays at this value; 0 when that is not known.
  uint64_t position_valid_while = 0;
  uint32_t ofs = 0;
  uint32_t umsgid = 0;
  FrameHeader frame;
  std::array<uint8_t, MESSAGE_HEADER_SIZE> header_bytes{};

  uint32_t text_length() const { return frame.msg_length - static_cast<uint32_t>(MESSAGE_HEADER_SIZE) - frame.clen; }
};

// Bounds of a group of appends committed together: whichever comes first.
// The age is checked as messages are queued.
constexpr std::size_t GROUP_MAX_BYTES = 1024 * 1024;  // of frames held in memory
constexpr std::size_t GROUP_MAX_MESSAGES = 512;
constexpr std::chrono::milliseconds GROUP_MAX_AGE{20};  // since its first message

// How old a group may grow. Tests lengthen it, so that a slow machine does
// not cut their groups short; the object restores the previous value.
class GroupAgeOverride {
 public:
  explicit GroupAgeOverride(std::chrono::milliseconds age);
  ~GroupAgeOverride();
  GroupAgeOverride(const GroupAgeOverride&) = delete;
  GroupAgeOverride& operator=(const GroupAgeOverride&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// Commits the pending group of whichever area of this process has one.
void commit_pending_group();

class SquishArea {
 public:
  enum class OpenMode { existing, create_if_needed };

  // Opens (or creates) the area whose files are base_path + ".sqd" and ".sqi".
  static Status open(const std::string& base_path, OpenMode mode, std::unique_ptr<SquishArea>* out);

  // Only open() makes areas; the key keeps the constructor to it.
  class Key {
    friend class SquishArea;
    Key() = default;
  };
  explicit SquishArea(Key) {}

  ~SquishArea();
  SquishArea(const SquishArea&) = delete;
  SquishArea& operator=(const SquishArea&) = delete;

  uint32_t message_count() const { return count_; }
  bool writable() const { return data_.writable() && index_.writable(); }

  // Appends a new message after the last one; on success *out describes it
  // and message_count() has grown. On failure the files are as they were.
  Status append(const MessageHeader& header, const uint8_t* control, uint32_t control_length, const uint8_t* text,
                uint32_t text_length, MessageLocation* out);

  // Group commit. queue() adds a new message to the pending group, which is
  // committed under one lock when it reaches a bound, by commit(), before
  // this area is read or changed otherwise or closed, and before another area
  // is opened or given messages. A message whose frame is larger than
  // GROUP_MAX_BYTES is written on its own from the caller's bytes, uncopied.
  // Every queued message gets one outcome, in queue order, which
  // take_outcomes() hands over once its commit is over. When a group fails,
  // it is undone and its messages are written one by one, each for its own
  // outcome; a lock not had in time fails the whole group at once.
  void queue(const MessageHeader& header, const uint8_t* control, uint32_t control_length, const uint8_t* text,
             uint32_t text_length);
  void commit();
  void take_outcomes(std::vector<StatusCode>* out);

  // Finds message number and reads its frame and message header (one read).
  Status locate(uint32_t number, MessageLocation* out);
  // Reads up to size bytes of the message's control information or text.
  Status read_control(const MessageLocation& message, uint32_t size, uint8_t* out, uint32_t* got);
  Status read_text(const MessageLocation& message, uint32_t offset, uint32_t size, uint8_t* out, uint32_t* got);

  // Rewrites the message's 238 header bytes in place, then its index hash.
  Status rewrite_header(MessageLocation& message, const MessageHeader& header);

  // Under the lock, adds bits to the attributes as stored at that moment,
  // provided they still have every bit of must_have and none of must_lack
  // (*selected tells whether they had); nothing else of the header changes.
  // message takes the header as stored after the change.
  Status add_attributes(MessageLocation& message, uint32_t bits, uint32_t must_have, uint32_t must_lack,
                        bool* selected);

  // The high-water mark as a message number of this area's numbering.
  Status high_water(uint32_t* number);
  Status set_high_water(uint32_t number);

  // Holds the lock across a caller's group of reads and marks: the base is
  // read afresh inside it and nothing read ahead before it is used; marks
  // made meanwhile change under it without taking it again.
  Status hold_lock();
  void release_lock();
  // The number of the message with this UMSGID in this area's numbering, 0
  // when there is none.
  Status find_umsgid(uint32_t umsgid, uint32_t* number);
  // What was written to both files reaches the disk.
  Status sync();

 private:
  Status open_existing(bool try_write);
  Status create_or_open();
  Status read_base_header(std::array<uint8_t, BASE_HEADER_SIZE>* bytes);
  Status read_valid_base(std::array<uint8_t, BASE_HEADER_SIZE>* bytes, BaseHeader* header);
  Status validate(const BaseHeader& header, uint64_t data_size, uint64_t index_size) const;
  Status validate_fresh(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes, BaseHeader* header);
  void adopt_view(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes, const BaseHeader& header);
  Status refresh_under_lock(bool* changed);
  // Takes the lock and reads the base afresh inside it, for a single change.
  Status lock_fresh(LockGuard& lock);
  Status prepare_append();
  // A new message in a group: where its frame lies in the group's bytes, and
  // what its index record needs.
  struct Pending {
    std::size_t at = 0;
    uint32_t msg_length = 0;
    uint32_t clen = 0;
    uint32_t hash = 0;
  };
  Status check_new_message(uint32_t control_length, uint32_t text_length) const;
  static Pending encode_head(const MessageHeader& header, uint32_t control_length, uint32_t text_length,
                             uint8_t* head);
  Status write_group(uint8_t* head, Pending* messages, std::size_t count, const ConstBuffer* parts,
                     std::size_t part_count, MessageLocation* last);
  Status write_group_or_fail(uint8_t* head, Pending* messages, std::size_t count, const ConstBuffer* parts,
                             std::size_t part_count) noexcept;
  Status load_index();
  Status read_location(uint32_t ofs, uint32_t umsgid, MessageLocation* out, bool for_change = false);
  Status read_frame_start(uint32_t ofs, uint8_t* out, std::size_t want, std::size_t* got);
  Status find_index_position(uint32_t umsgid, uint32_t ofs, uint64_t* position);
  Status lock_message(LockGuard& lock, const MessageLocation& message, uint64_t* position);
  Status corrupt(const File& file, const std::string& what) const;

  std::string base_path_;
  File data_;
  File index_;

  // The base header as this process last read or wrote it.
  BaseHeader view_;
  std::array<uint8_t, BASE_HEADER_SIZE> view_bytes_{};

  // The caller's numbering: where messages 1..count_ lie, once loaded.
  struct IndexEntry {
    uint32_t ofs;
    uint32_t umsgid;
  };
  uint32_t count_ = 0;
  std::vector<IndexEntry> index_cache_;
  bool index_loaded_ = false;
  bool numbering_current_ = false;  // record n of the file is message n of index_cache_
  uint64_t foreign_changes_ = 1;    // rises with every change of the base header not made here

  // What an append in the fast path may take as known; valid while the base
  // header stays as view_ says.
  bool append_ready_ = false;
  uint64_t data_size_ = 0;

  // The pending group: its frames back to back, one entry per message, and
  // the outcomes of queued messages not yet taken.
  std::vector<uint8_t> group_;
  std::vector<Pending> pending_;
  std::chrono::steady_clock::time_point group_started_{};
  std::vector<StatusCode> outcomes_;
  std::vector<uint8_t> records_;   // a group's index records
  std::vector<uint8_t> leftover_;  // what a longer .sqi held where they go

  // Bytes of the .sqd read ahead when a message was located, so that a scan
  // of messages lying one after the other reads the file in large pieces.
  // They serve only frames further on than the last one they served: one
  // pass, as if its headers had been read a little earlier. A scan that goes
  // back reads afresh, and they are dropped whenever this area changes the
  // base or sees it changed. Nothing that decides a write comes from them.
  std::vector<uint8_t> ahead_;
  uint64_t ahead_at_ = 0;
  std::size_t ahead_size_ = 0;  // bytes of ahead_ that hold the file from ahead_at_
  uint64_t ahead_next_ = 0;     // the lowest offset they may still serve
  uint32_t last_umsgid_ = 0;
  uint32_t last_frame_next_ = 0;

  bool held_ = false;  // hold_lock() holds the byte-0 lock
};

// Reads the whole area and checks every rule of the format: the header, each
// index record and its frame, rising UMSGIDs, both chains (walked with a step
// bound). A crashed append's leftovers beyond end_frame and num_msg pass.
Status check_area(const std::string& base_path);

}  // namespace tobrane::squish
