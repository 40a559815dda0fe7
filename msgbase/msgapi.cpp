// The Message-API boundary over the Squish engine: the session, handles,
// argument checks, and the engine's StatusCode handed on to the commands.
#include "msgbase/msgapi.h"

#include <climits>
#include <cstring>
#include <new>

#include "common/little_endian.h"
#include "msgbase/session.h"
#include "msgbase/squish_area.h"

namespace tobrane {

// Owned by the AreaHandle alone, so destroying the handle ends the engine and the token together.
// Message handles and spans hold only weak references to the token and so never keep an area open.
struct AreaState {
  std::unique_ptr<squish::SquishArea> engine;
  // Lets a message handle notice that its area was closed before it.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

// What a MessageSpan holds once it has been read for the first time; later reads fill the same
// object again, so that its buffers are reused.
struct SpanState {
  squish::MessageSpanData data;
  std::weak_ptr<int> area_alive;  // of the area it was read from

  // Two pointers share a token when neither orders before the other. The weak reference keeps the
  // token's control block allocated, so an area opened later cannot be mistaken for a closed one,
  // even if its handle lands at the same address.
  bool read_from(const AreaState& area) const {
    return !area_alive.expired() && !area_alive.owner_before(area.alive) && !area.alive.owner_before(area_alive);
  }
};

struct MessageState {
  // A plain pointer, which dangles once the area is closed: follow it only after area_alive has
  // been found unexpired, as engine() does.
  AreaHandle* area = nullptr;
  std::weak_ptr<int> area_alive;
  bool is_new = true;  // opened with OPEN_CREATE: no message behind it
  squish::MessageLocation location;

  // The engine of the message's area, or nullptr when that area is closed; the token is tested
  // before area is touched.
  squish::SquishArea* engine() {
    if (area_alive.expired()) return nullptr;
    return area->state().engine.get();
  }
};

namespace {

// Runs work, or gives failed when memory runs out on the way: the callers of
// this boundary get a result, never an exception.
template <typename Result, typename Work>
Result guarded(Result failed, Work work) noexcept {
  // Only std::bad_alloc becomes a result. The function is noexcept, so any other exception leaving
  // work ends the program through std::terminate.
  try {
    return work();
  } catch (const std::bad_alloc&) {
    // A by-value parameter returned by name is moved, which lets Result be a move-only pointer
    // such as AreaPtr.
    return failed;
  }
}

// The form for work that gives a StatusCode; work with nothing to report returns ok to fit it.
template <typename Work>
StatusCode guarded(Work work) noexcept {
  return guarded(StatusCode::out_of_memory, work);
}

}  // namespace

// The handles' constructors and destructors are defined here because std::unique_ptr needs the
// complete state type to delete it, and msgapi.h only declares those types.
AreaHandle::AreaHandle(std::unique_ptr<AreaState> state) : state_(std::move(state)) {}
AreaHandle::~AreaHandle() = default;
MessageHandle::MessageHandle(std::unique_ptr<MessageState> state) : state_(std::move(state)) {}
MessageHandle::~MessageHandle() = default;

// Session is incomplete in msgapi.h, so the delete has to stand where its definition is included.
void SessionCloser::operator()(Session* session) const { delete session; }

StatusCode open_api(const ApiInfo& info, FileEnv& files, SessionPtr* session) {
  // Emptied before any check, so that each failure, memory running out included, leaves the caller
  // without a session.
  session->reset();
  if (info.version != 1) return StatusCode::invalid_argument;
  return guarded([&] {
    session->reset(new Session(files));
    return StatusCode::ok;
  });
}

void close_api(SessionPtr& session) {
  // Has to come before the reset, while the session still exists; an empty pointer is accepted and
  // nothing happens.
  if (session) session->commit_pending();
  session.reset();
}

AreaPtr open_area(Session& session, const char* path, int mode, int type, StatusCode* why) {
  // Set in advance because running out of memory leaves the work below without reaching an
  // assignment; each other way out overwrites it.
  if (why != nullptr) *why = StatusCode::out_of_memory;
  return guarded(AreaPtr(), [&]() -> AreaPtr {
    // The null test must precede the look at the first character. Modes other than 0 and 2 are
    // refused: mode 1, for example, gives invalid_argument.
    if (path == nullptr || *path == '\0' || type != AREA_TYPE_SQUISH ||
        (mode != AREA_NORMAL && mode != AREA_CREATE_IF_NEEDED)) {
      if (why != nullptr) *why = StatusCode::invalid_argument;
      return nullptr;
    }
    auto state = std::make_unique<AreaState>();
    const auto open_mode = mode == AREA_CREATE_IF_NEEDED ? squish::SquishArea::OpenMode::create_if_needed
                                                         : squish::SquishArea::OpenMode::existing;
    const Status status = squish::SquishArea::open(session, path, open_mode, &state->engine);
    if (!status.ok()) {
      if (why != nullptr) *why = status.code();
      return nullptr;
    }
    // Taken before state is moved into the handle, since the local pointer is empty afterwards.
    const uint32_t count = state->engine->message_count();
    auto area = std::make_unique<AreaHandle>(std::move(state));
    area->message_count = count;
    if (why != nullptr) *why = StatusCode::ok;
    return area;
  });
}

StatusCode close_area(AreaPtr& area) {
  if (!area) return StatusCode::invalid_argument;
  // Expires the area's token, so message handles still open on it fail from here on instead of
  // reaching the destroyed engine.
  area.reset();
  return StatusCode::ok;
}

MessagePtr open_message(AreaHandle& area, int mode, uint32_t number) {
  return guarded(MessagePtr(), [&]() -> MessagePtr {
    AreaState& state = area.state();
    auto message = std::make_unique<MessageState>();
    message->area = &area;
    message->area_alive = state.alive;
    // OPEN_CREATE with any number but 0 matches neither branch and gives nullptr.
    if (mode == OPEN_CREATE && number == 0) {
      // A new message needs a writable area; say so now rather than at the write.
      if (!state.engine->writable()) return nullptr;
      message->is_new = true;
    } else if (mode == OPEN_READ_WRITE) {
      // The reason locate failed is not passed on; the caller sees only the empty handle.
      if (!state.engine->locate(number, &message->location).ok()) return nullptr;
      message->is_new = false;
    } else {
      return nullptr;
    }
    return std::make_unique<MessageHandle>(std::move(message));
  });
}

StatusCode close_message(MessagePtr& message) {
  if (!message) return StatusCode::invalid_argument;
  message.reset();
  return StatusCode::ok;
}

int32_t read_message(MessageHandle& message, MessageHeader* header, uint32_t offset, uint32_t text_length,
                     char* text, uint32_t control_length, char* control) {
  return guarded(int32_t{-1}, [&]() -> int32_t {
    MessageState& state = message.state();
    squish::SquishArea* engine = state.engine();
    if (engine == nullptr || state.is_new) return -1;
    // A null buffer is accepted when its length is 0, which is how a caller leaves out a part it
    // does not want.
    if ((text == nullptr && text_length > 0) || (control == nullptr && control_length > 0)) return -1;
    // Decoded from the bytes kept when the message was opened, without a read here. It is filled
    // in before control information and text are read, so it may be set even when the result is
    // -1.
    if (header != nullptr) *header = squish::decode_message_header(state.location.header_bytes.data());
    uint32_t got = 0;
    if (control != nullptr && control_length > 0) {
      if (!engine->read_control(state.location, control_length, reinterpret_cast<uint8_t*>(control), &got).ok()) {
        return -1;
      }
    }
    // Drops the count of control bytes, so that a call asking for no text returns 0.
    got = 0;
    if (text != nullptr && text_length > 0) {
      // The count comes back as a signed 32-bit number.
      const uint32_t ask = text_length > INT32_MAX ? INT32_MAX : text_length;
      if (!engine->read_text(state.location, offset, ask, reinterpret_cast<uint8_t*>(text), &got).ok()) return -1;
    }
    return static_cast<int32_t>(got);
  });
}

MessageSpan::MessageSpan() = default;
MessageSpan::~MessageSpan() = default;

// Without state both first and size are 0, so holds() is false for every number, 0 included.
uint32_t MessageSpan::first() const { return state_ ? state_->data.first : 0; }
uint32_t MessageSpan::size() const { return state_ ? static_cast<uint32_t>(state_->data.messages.size()) : 0; }

// REQUIRES: holds(number), as for the other accessors that take a number; nothing is checked here.
// With first() 10, number 12 is entry 2.
StatusCode MessageSpan::status(uint32_t number) const { return state_->data.messages[number - first()].code; }

uint32_t MessageSpan::attributes(uint32_t number) const {
  // Picks the one field out of the stored header bytes, sparing a scan that filters by attributes
  // the decoding of the whole header.
  return get_u32(state_->data.header(number - first()) + squish::message_header_offset::ATTR);
}

void MessageSpan::header(uint32_t number, MessageHeader* out) const {
  *out = squish::decode_message_header(state_->data.header(number - first()));
}

uint32_t MessageSpan::umsgid(uint32_t number) const { return state_->data.messages[number - first()].umsgid; }

// The pointer leads into the span's own buffer, so it must not be used after the span is read
// again, released or destroyed. An empty text that is held gives a pointer with length 0, not
// nullptr.
const char* MessageSpan::text(uint32_t number, uint32_t* length) const {
  const std::size_t i = number - first();
  *length = 0;
  if (!state_->data.messages[i].text_held) return nullptr;
  *length = state_->data.text_length(i);
  return reinterpret_cast<const char*>(state_->data.text(i));
}

void MessageSpan::forget() {
  // Only the entries go: with size() 0 no number is held, while both vectors keep their capacity.
  if (state_) state_->data.messages.clear();
}

void MessageSpan::release() { state_.reset(); }

StatusCode read_span(AreaHandle& area, uint32_t first, uint32_t last, int what, MessageSpan* span) {
  const StatusCode code = guarded([&] {
    // Refusing what also empties a span that held messages from an earlier read, through the
    // clearing below.
    if (what != SPAN_HEADERS && what != SPAN_TEXTS) return StatusCode::invalid_argument;
    if (!span->state_) span->state_ = std::make_unique<SpanState>();
    SpanState& state = *span->state_;
    // Ties the span to this area before the read, replacing the area of any earlier read;
    // open_span_message compares against it.
    state.area_alive = area.state().alive;
    return area.state().engine->read_span(first, last, what == SPAN_TEXTS, &state.data).code();
  });
  // A span that could not be read, or was read in part when memory ran out,
  // holds nothing.
  if (code != StatusCode::ok && span->state_) span->state_->data.messages.clear();
  return code;
}

MessagePtr open_span_message(AreaHandle& area, const MessageSpan& span, uint32_t number) {
  return guarded(MessagePtr(), [&]() -> MessagePtr {
    // The order matters: read_from needs the state to exist, and status() indexes without a check,
    // so holds() must come first.
    if (!span.state_ || !span.state_->read_from(area.state()) || !span.holds(number) ||
        span.status(number) != StatusCode::ok) {
      return nullptr;
    }
    auto message = std::make_unique<MessageState>();
    message->area = &area;
    message->area_alive = area.state().alive;
    message->is_new = false;
    // Copies the header bytes out of the span, so the message stays usable after the span is read
    // again or released.
    message->location = squish::location_in(span.state_->data, number - span.first());
    return std::make_unique<MessageHandle>(std::move(message));
  });
}

StatusCode queue_message(AreaHandle& area, const MessageHeader* header, const char* text, uint32_t text_length,
                         uint32_t control_length, const char* control) {
  return guarded([&] {
    squish::SquishArea& engine = *area.state().engine;
    // Tested before the arguments, so a read-only area gives read_only even when they are invalid
    // too.
    if (!engine.writable()) return StatusCode::read_only;
    if (header == nullptr || (text == nullptr && text_length > 0) || (control == nullptr && control_length > 0)) {
      return StatusCode::invalid_argument;
    }
    engine.queue(squish::NewMessage{header, reinterpret_cast<const uint8_t*>(control), control_length,
                                    reinterpret_cast<const uint8_t*>(text), text_length});
    // The count follows the engine's at once, before the caller has taken the result of the
    // message; ok here means queued, not stored.
    area.message_count = engine.message_count();
    return StatusCode::ok;
  });
}

// nullptr covers both a group without room and memory running out; the caller handles them alike.
char* queue_room(AreaHandle& area, uint32_t text_length) {
  return guarded(static_cast<char*>(nullptr), [&]() -> char* {
    return reinterpret_cast<char*>(area.state().engine->text_room(text_length));
  });
}

StatusCode commit_messages(AreaHandle& area) {
  return guarded([&] {
    squish::SquishArea& engine = *area.state().engine;
    engine.commit();
    area.message_count = engine.message_count();
    // Says only that the commit was tried; whether each message was stored comes from
    // take_results.
    return StatusCode::ok;
  });
}

void take_results(AreaHandle& area, std::vector<StatusCode>& results) {
  guarded([&] {
    area.state().engine->take_outcomes(&results);
    return StatusCode::ok;
  });
  // Outside the guarded work, so the count is refreshed even when memory ran out while taking the
  // results.
  area.message_count = area.state().engine->message_count();
}

// With bits 0x8, must_have 0x100 and must_lack 0x8, stored attributes 0x100 qualify and gain 0x8;
// a second identical call finds 0x8 already there and gives not_selected.
StatusCode mark_message(MessageHandle& message, uint32_t bits, uint32_t must_have, uint32_t must_lack) {
  return guarded([&] {
    MessageState& state = message.state();
    squish::SquishArea* engine = state.engine();
    if (engine == nullptr || state.is_new) return StatusCode::invalid_argument;
    squish::HeaderChange change;
    change.add_bits = bits;
    change.must_have = must_have;
    change.must_lack = must_lack;
    bool selected = false;
    const Status status = engine->change_header(state.location, change, &selected);
    if (!status.ok()) return status.code();
    return selected ? StatusCode::ok : StatusCode::not_selected;
  });
}

int32_t get_text_length(MessageHandle& message) {
  MessageState& state = message.state();
  if (state.engine() == nullptr || state.is_new) return -1;
  const uint32_t length = state.location.text_length();
  // A longer length would turn negative in the cast, so it counts as a failure, whereas
  // read_message cuts its request down to INT32_MAX.
  return length > INT32_MAX ? -1 : static_cast<int32_t>(length);
}

uint32_t get_high_water(AreaHandle& area) {
  return guarded(uint32_t{0}, [&]() -> uint32_t {
    uint32_t number = 0;
    // A mark that cannot be read looks the same to the caller as no mark: both give 0.
    if (!area.state().engine->high_water(&number).ok()) return 0;
    return number;
  });
}

StatusCode set_high_water(AreaHandle& area, uint32_t number) {
  return guarded([&] { return area.state().engine->set_high_water(number).code(); });
}

StatusCode lock_area(AreaHandle& area, LockKind kind) {
  return guarded([&] { return area.state().engine->hold_lock(kind).code(); });
}

void unlock_area(AreaHandle& area) { area.state().engine->release_lock(); }

uint32_t get_umsgid(MessageHandle& message) {
  MessageState& state = message.state();
  // 0 stands for no UMSGID: the area is closed or the handle is for a new message.
  if (state.engine() == nullptr || state.is_new) return 0;
  return state.location.umsgid;
}

uint32_t find_message(AreaHandle& area, uint32_t umsgid) {
  return guarded(uint32_t{0}, [&]() -> uint32_t {
    uint32_t number = 0;
    // Messages are numbered from 1, so 0 is free to mean not found or a failed search.
    if (!area.state().engine->find_umsgid(umsgid, &number).ok()) return 0;
    return number;
  });
}

StatusCode sync_area(AreaHandle& area) {
  return guarded([&] { return area.state().engine->sync().code(); });
}

void release_caches(AreaHandle& area) {
  guarded([&] {
    area.state().engine->release_caches();
    return StatusCode::ok;
  });
}

}  // namespace tobrane
