// The message-base boundary: the only way the commands reach a Squish area.
//
// Conventions: functions give a StatusCode (StatusCode::ok = success) or an
// empty handle on failure; they never throw, not even when memory runs out. Handles are owned by their caller and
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
#include "common/status.h"
#include "file/file.h"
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

// Starts the message base: ok, with *session the run's session that every
// area is opened in, its files reached through files (which must outlive it); invalid_argument for an ApiInfo the library cannot serve
// (a version other than 1), with *session left empty.
StatusCode open_api(const ApiInfo& info, FileEnv& files, SessionPtr* session);
// Ends the run. REQUIRES: every area of the session is closed.
void close_api(SessionPtr& session);

// An open area, or nullptr when it cannot be opened (or created, in
// AREA_CREATE_IF_NEEDED mode); *why, when given, says why: not_found (not
// there, and not to be created), corrupt (its files break the format), busy
// (another program kept it locked past the lock wait), or another failure
// (no permission, a missing folder, a full disk, ...).
AreaPtr open_area(Session& session, const char* path, int mode, int type, StatusCode* why = nullptr);
// Closes the area and empties the pointer.
StatusCode close_area(AreaPtr& area);

// A message handle, or nullptr. OPEN_CREATE with number 0 tells whether a new
// message can be made in the area (queue_message makes it); OPEN_READ_WRITE
// opens message number.
MessagePtr open_message(AreaHandle& area, int mode, uint32_t number);
StatusCode close_message(MessagePtr& message);

// Reads the header (when header is not null), up to text_length bytes of the
// text from offset into text (when text is not null), and up to
// control_length bytes of control information into control. Returns the
// number of text bytes copied, or -1 on failure.
int32_t read_message(MessageHandle& message, MessageHeader* header, uint32_t offset,
                     uint32_t text_length, char* text, uint32_t control_length,
                     char* control);

// Consecutive messages read together (read_span): numbers first() to
// first() + size() - 1, each with its header and, for most, its text as the
// area's files held them when the span was read, from one read of the .sqd.
// A scan reads an area span by span rather than opening every message.
struct SpanState;
class MessageSpan;
StatusCode read_span(AreaHandle& area, uint32_t first, uint32_t last, int what, MessageSpan* span);
MessagePtr open_span_message(AreaHandle& area, const MessageSpan& span, uint32_t number);

class MessageSpan {
 public:
  MessageSpan();  // holds nothing, and no memory, until it is read
  ~MessageSpan();
  MessageSpan(const MessageSpan&) = delete;
  MessageSpan& operator=(const MessageSpan&) = delete;

  uint32_t first() const;
  uint32_t size() const;
  bool holds(uint32_t number) const { return number >= first() && number - first() < size(); }
  // ok; io_error when the message could not be read; another code when it
  // cannot be opened, as open_message fails for it.
  StatusCode status(uint32_t number) const;
  // Of a message whose status is ok: its attributes, header and UMSGID, and
  // its text (length bytes) when the span holds it whole, else nullptr (then
  // open_span_message and read_message read it).
  uint32_t attributes(uint32_t number) const;
  void header(uint32_t number, MessageHeader* out) const;
  uint32_t umsgid(uint32_t number) const;
  const char* text(uint32_t number, uint32_t* length) const;
  // Holds nothing from now on, its memory kept for the next read.
  void forget();
  // Lets go of the span and the memory it holds.
  void release();

 private:
  friend StatusCode read_span(AreaHandle& area, uint32_t first, uint32_t last, int what, MessageSpan* span);
  friend MessagePtr open_span_message(AreaHandle& area, const MessageSpan& span, uint32_t number);

  std::unique_ptr<SpanState> state_;
};

constexpr int SPAN_HEADERS = 0;  // for the headers: texts are held where they lie among them
constexpr int SPAN_TEXTS = 1;    // for the texts too: the last message's as well, when it is not long

// Reads messages first to at most last of the area into span, at least message
// first. Nothing is kept up to date: a span is what the files held when it was
// read (under the area's lock when lock_area holds it). ok; invalid_argument
// when first to last are not messages of the area, or what is neither
// SPAN_HEADERS nor SPAN_TEXTS; out_of_memory.
StatusCode read_span(AreaHandle& area, uint32_t first, uint32_t last, int what, MessageSpan* span);
// Message number of span, opened as open_message would have opened it when the
// span was read, without reading it again; nullptr when its status is not ok
// or the span is another area's.
MessagePtr open_span_message(AreaHandle& area, const MessageSpan& span, uint32_t number);

// Marks an existing message without losing another program's change: under
// the area's lock, adds bits to its attributes as they are stored at that
// moment, provided they still have every bit of must_have and none of
// must_lack. Every other bit and field stays as stored, but that, as with
// every header the engine writes, 0x20000 is set and the UMSGID stored.
// ok when marked; not_selected when the stored attributes no longer qualify
// (nothing written); another code when the mark failed.
StatusCode mark_message(MessageHandle& message, uint32_t bits, uint32_t must_have, uint32_t must_lack);

// Group commit, the one way to append: queue_message takes a new message
// with header, control information and text_length bytes of text, and
// gathers it with the area's other queued messages, to be written and
// committed together under one lock. A group is committed when it reaches
// its bounds (1 MiB of frames, 512 messages, or 20 ms since its first
// message), by commit_messages, and before this area is read or changed in
// another way or closed, or another area is opened or given messages. ok when
// queued; read_only or invalid_argument when no new message can be made in
// the area.
StatusCode queue_message(AreaHandle& area, const MessageHeader* header, const char* text, uint32_t text_length,
                         uint32_t control_length, const char* control);
// Room for the text of the next message queued in the area, text_length bytes
// of it, among the area's queued messages: a caller that reads a text from
// elsewhere reads it there, and queue_message given a text that starts there
// takes it without a copy. nullptr when the group has no such room (the
// caller then queues from a buffer of its own). Valid until the next call on
// the area.
char* queue_room(AreaHandle& area, uint32_t text_length);
// Commits the area's queued messages now; take_results then has the result
// of each. Not ok only when the commit could not be tried.
StatusCode commit_messages(AreaHandle& area);

// Appends to results the result of each queued message whose commit is over
// since the last call, in queue order: ok when stored; otherwise it is not in
// the area, which is as it was (busy: another program kept the area locked
// too long).
void take_results(AreaHandle& area, std::vector<StatusCode>& results);

// The text length of an existing message, or -1 on failure.
int32_t get_text_length(MessageHandle& message);

// The high-water mark as a message number, 0 for none.
uint32_t get_high_water(AreaHandle& area);
// Stores the mark.
StatusCode set_high_water(AreaHandle& area, uint32_t number);

// Holds the area's lock across a group of reads and changes, so that what the
// export reads under it is what it marks. While held: the base header is as
// read afresh under the lock; open_message/read_message read headers from the
// file (never a copy read before the lock); mark_message changes under the
// held lock without taking it again. Numbering stays as the area gave it.
// ok when held; busy when another program kept it past the lock wait; another
// code when the area cannot be changed (read-only, damaged, I/O error).
// kind says what it is held for: nothing is synced under an area's lock,
// but settling's (LockKind::area_settling) holds it across its syncs.
StatusCode lock_area(AreaHandle& area, LockKind kind = LockKind::area);
void unlock_area(AreaHandle& area);  // also done by close_area

// The message's UMSGID as the index gives it (also for a header without 0x20000).
uint32_t get_umsgid(MessageHandle& message);
// The number of the message with this UMSGID in the area's numbering, 0 when none.
uint32_t find_message(AreaHandle& area, uint32_t umsgid);
// What was written to the area's files reaches the disk (fsync / FlushFileBuffers).
StatusCode sync_area(AreaHandle& area);
// Lets go of what the area keeps to read faster (a window of its index, the
// bytes read ahead), for an area that stays open with nothing to read for a
// while; what is needed again is read again. Numbers keep their meaning.
void release_caches(AreaHandle& area);

}  // namespace tobrane
