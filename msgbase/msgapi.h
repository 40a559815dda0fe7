// The message-base boundary: the only way the commands reach a Squish area.
//
// Conventions: functions give a small integer status (0 = success) or an empty
// handle on failure; they never throw, not even when memory runs out. Handles are owned by their caller and
// close themselves when destroyed; close_area/close_message close them early.
// A MessageHandle belongs to the area that opened it and must be closed before
// that area.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/msg_stamp.h"
#include "msgbase/message_header.h"

namespace tobrane {

// What the caller asks of the library when it starts it.
struct ApiInfo {
  uint16_t version = 1;
  uint16_t default_zone = 0;
  uint16_t sharing = 0;
  std::array<uint32_t, 6> hooks{};
};

constexpr uint32_t ATTR_PRIVATE = 0x1;
constexpr uint32_t ATTR_SENT = 0x8;
constexpr uint32_t ATTR_LOCAL = 0x100;
constexpr uint32_t ATTR_SCANNED = 0x10000;

constexpr int AREA_NORMAL = 0;            // open an existing area
constexpr int AREA_CREATE_IF_NEEDED = 2;  // create a missing area
constexpr int AREA_TYPE_SQUISH = 2;

constexpr int OPEN_CREATE = 0;      // number 0: a new message at the end
constexpr int OPEN_READ_WRITE = 3;  // an existing message by number

// Engine state behind the handles; defined by the message-base engine.
struct AreaState;
struct MessageState;
// A run of the message base (msgbase/session.h): its options and what it
// keeps between calls. open_api starts one, close_api ends it.
class Session;
struct SessionCloser {
  void operator()(Session* session) const;
};
using SessionPtr = std::unique_ptr<Session, SessionCloser>;

// An open area. message_count is the number of messages, numbered 1 to
// message_count, kept current by this process's own appends.
class AreaHandle {
 public:
  explicit AreaHandle(std::unique_ptr<AreaState> state);
  ~AreaHandle();
  AreaHandle(const AreaHandle&) = delete;
  AreaHandle& operator=(const AreaHandle&) = delete;

  uint32_t message_count = 0;

  AreaState& state() { return *state_; }

 private:
  std::unique_ptr<AreaState> state_;
};

class MessageHandle {
 public:
  explicit MessageHandle(std::unique_ptr<MessageState> state);
  ~MessageHandle();
  MessageHandle(const MessageHandle&) = delete;
  MessageHandle& operator=(const MessageHandle&) = delete;

  MessageState& state() { return *state_; }

 private:
  std::unique_ptr<MessageState> state_;
};

using AreaPtr = std::unique_ptr<AreaHandle>;
using MessagePtr = std::unique_ptr<MessageHandle>;

// Starts the message base: 0 = ready, with *session the run's session that
// every area is opened in; nonzero for an ApiInfo the library cannot serve (a
// version other than 1), with *session left empty.
uint16_t open_api(const ApiInfo& info, SessionPtr* session);
// Ends the run. REQUIRES: every area of the session is closed.
void close_api(SessionPtr& session);

// Why open_area failed.
constexpr int AREA_OPENED = 0;
constexpr int AREA_MISSING = 1;  // not there, and not to be created
constexpr int AREA_DAMAGED = 2;  // its files break the format
constexpr int AREA_LOCKED = 3;   // another program kept it locked past the lock wait
constexpr int AREA_FAILED = 4;   // anything else: no permission, a missing folder, a full disk, ...

// An open area, or nullptr when it cannot be opened (or created, in
// AREA_CREATE_IF_NEEDED mode); *why, when given, says why.
AreaPtr open_area(Session& session, const char* path, int mode, int type, int* why = nullptr);
// Closes the area and empties the pointer; 0 on success.
int close_area(AreaPtr& area);

// A message handle, or nullptr. OPEN_CREATE with number 0 prepares a new
// message that write_message appends; OPEN_READ_WRITE opens message number.
MessagePtr open_message(AreaHandle& area, int mode, uint32_t number);
int close_message(MessagePtr& message);

// Reads the header (when header is not null), up to text_length bytes of the
// text from offset into text (when text is not null), and up to
// control_length bytes of control information into control. Returns the
// number of text bytes copied, or -1 on failure.
int32_t read_message(MessageHandle& message, MessageHeader* header, uint32_t offset,
                     uint32_t text_length, char* text, uint32_t control_length,
                     char* control);

// With a new message (OPEN_CREATE): appends it with header, control
// information and text_length bytes of text, queued and committed at once.
// With an existing message and no text: rewrites its header in place, through
// the path of mark_message. append must be 0. Returns 0 when the message is
// in the file, nonzero on failure (the base is left as it was).
uint16_t write_message(MessageHandle& message, int append, const MessageHeader* header,
                       const char* text, uint32_t text_length, uint32_t total_length,
                       uint32_t control_length, const char* control);

// Marks an existing message without losing another program's change: under
// the area's lock, adds bits to its attributes as they are stored at that
// moment, provided they still have every bit of must_have and none of
// must_lack. Every other bit and field stays as stored, but that, as with
// every header the engine writes, 0x20000 is set and the UMSGID stored.
constexpr int MARK_DONE = 0;
constexpr int MARK_FAILED = 1;
constexpr int MARK_NOT_SELECTED = 2;  // the stored attributes no longer qualify; nothing written
int mark_message(MessageHandle& message, uint32_t bits, uint32_t must_have, uint32_t must_lack);

// Group commit, for a run of new messages. queue_message takes a new message
// as write_message takes one made with OPEN_CREATE, and gathers it with the
// area's other queued messages, to be written and committed together under
// one lock. A group is committed when it reaches its bounds (1 MiB of
// frames, 512 messages, or 20 ms since its first message), by
// commit_messages, and before this area is read or changed in another way or
// closed, or another area is opened or given messages. Returns 0 when queued,
// nonzero when no new message can be made in the area (opened read-only, or
// a bad argument).
int queue_message(AreaHandle& area, const MessageHeader* header, const char* text, uint32_t text_length,
                  uint32_t control_length, const char* control);
// Room for the text of the next message queued in the area, text_length bytes
// of it, among the area's queued messages: a caller that reads a text from
// elsewhere reads it there, and queue_message given a text that starts there
// takes it without a copy. nullptr when the group has no such room (the
// caller then queues from a buffer of its own). Valid until the next call on
// the area.
char* queue_room(AreaHandle& area, uint32_t text_length);
// Commits the area's queued messages now; take_results then has the result
// of each. Nonzero only when the commit could not be tried.
int commit_messages(AreaHandle& area);

// The result of each queued message, in queue order, once its commit is over.
constexpr uint16_t QUEUED_STORED = 0;
constexpr uint16_t QUEUED_NOT_STORED = 1;  // it is not in the area, which is as it was
constexpr uint16_t QUEUED_AREA_BUSY = 2;   // not stored: another program kept the area locked too long
// Appends to results the results known since the last call.
void take_results(AreaHandle& area, std::vector<uint16_t>& results);

// The text length of an existing message, or -1 on failure.
int32_t get_text_length(MessageHandle& message);

// The high-water mark as a message number, 0 for none.
uint32_t get_high_water(AreaHandle& area);
// Stores the mark; 0 on success.
int set_high_water(AreaHandle& area, uint32_t number);

// Holds the area's lock across a group of reads and changes, so that what the
// export reads under it is what it marks. While held: the base header is as
// read afresh under the lock; open_message/read_message read headers from the
// file (never a copy read before the lock); mark_message changes under the
// held lock without taking it again. Numbering stays as the area gave it.
constexpr int LOCK_HELD = 0;
constexpr int LOCK_BUSY = 1;    // another program kept it past the lock wait
constexpr int LOCK_FAILED = 2;  // cannot be changed: read-only, damaged, I/O error
int lock_area(AreaHandle& area);
void unlock_area(AreaHandle& area);  // also done by close_area

// The message's UMSGID as the index gives it (also for a header without 0x20000).
uint32_t get_umsgid(MessageHandle& message);
// The number of the message with this UMSGID in the area's numbering, 0 when none.
uint32_t find_message(AreaHandle& area, uint32_t umsgid);
// What was written to the area's files reaches the disk (fsync / FlushFileBuffers); 0 on success.
int sync_area(AreaHandle& area);

}  // namespace tobrane
