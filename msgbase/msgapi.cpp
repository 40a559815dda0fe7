// The Message-API boundary over the Squish engine: the session, handles,
// argument checks, and the engine's Status turned into the small results the
// commands know.
#include "msgbase/msgapi.h"

#include <climits>
#include <cstring>
#include <new>

#include "msgbase/session.h"
#include "msgbase/squish_area.h"

namespace tobrane {

struct AreaState {
  std::unique_ptr<squish::SquishArea> engine;
  // Lets a message handle notice that its area was closed before it.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::vector<StatusCode> outcomes;  // reused by take_results
};

struct MessageState {
  AreaHandle* area = nullptr;
  std::weak_ptr<int> area_alive;
  bool is_new = true;  // opened with OPEN_CREATE and not yet written
  squish::MessageLocation location;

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
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return failed;
  }
}

}  // namespace

AreaHandle::AreaHandle(std::unique_ptr<AreaState> state) : state_(std::move(state)) {}
AreaHandle::~AreaHandle() = default;
MessageHandle::MessageHandle(std::unique_ptr<MessageState> state) : state_(std::move(state)) {}
MessageHandle::~MessageHandle() = default;

void SessionCloser::operator()(Session* session) const { delete session; }

uint16_t open_api(const ApiInfo& info, SessionPtr* session) {
  session->reset();
  if (info.version != 1) return 1;
  return guarded(uint16_t{1}, [&]() -> uint16_t {
    session->reset(new Session());
    return 0;
  });
}

void close_api(SessionPtr& session) {
  if (session) session->commit_pending();
  session.reset();
}

namespace {

int why_not_opened(StatusCode code) {
  switch (code) {
    case StatusCode::not_found:
      return AREA_MISSING;
    case StatusCode::corrupt:
      return AREA_DAMAGED;
    case StatusCode::busy:
      return AREA_LOCKED;
    default:
      return AREA_FAILED;
  }
}

}  // namespace

AreaPtr open_area(Session& session, const char* path, int mode, int type, int* why) {
  if (why != nullptr) *why = AREA_FAILED;
  return guarded(AreaPtr(), [&]() -> AreaPtr {
    if (path == nullptr || *path == '\0' || type != AREA_TYPE_SQUISH) return nullptr;
    if (mode != AREA_NORMAL && mode != AREA_CREATE_IF_NEEDED) return nullptr;
    auto state = std::make_unique<AreaState>();
    const auto open_mode = mode == AREA_CREATE_IF_NEEDED ? squish::SquishArea::OpenMode::create_if_needed
                                                         : squish::SquishArea::OpenMode::existing;
    const Status status = squish::SquishArea::open(session, path, open_mode, &state->engine);
    if (!status.ok()) {
      if (why != nullptr) *why = why_not_opened(status.code());
      return nullptr;
    }
    if (why != nullptr) *why = AREA_OPENED;
    const uint32_t count = state->engine->message_count();
    auto area = std::make_unique<AreaHandle>(std::move(state));
    area->message_count = count;
    return area;
  });
}

int close_area(AreaPtr& area) {
  if (!area) return 1;
  area.reset();
  return 0;
}

MessagePtr open_message(AreaHandle& area, int mode, uint32_t number) {
  return guarded(MessagePtr(), [&]() -> MessagePtr {
    AreaState& state = area.state();
    auto message = std::make_unique<MessageState>();
    message->area = &area;
    message->area_alive = state.alive;
    if (mode == OPEN_CREATE && number == 0) {
      // A new message needs a writable area; say so now rather than at the write.
      if (!state.engine->writable()) return nullptr;
      message->is_new = true;
    } else if (mode == OPEN_READ_WRITE) {
      if (!state.engine->locate(number, &message->location).ok()) return nullptr;
      message->is_new = false;
    } else {
      return nullptr;
    }
    return std::make_unique<MessageHandle>(std::move(message));
  });
}

int close_message(MessagePtr& message) {
  if (!message) return 1;
  message.reset();
  return 0;
}

int32_t read_message(MessageHandle& message, MessageHeader* header, uint32_t offset, uint32_t text_length,
                     char* text, uint32_t control_length, char* control) {
  return guarded(int32_t{-1}, [&]() -> int32_t {
    MessageState& state = message.state();
    squish::SquishArea* engine = state.engine();
    if (engine == nullptr || state.is_new) return -1;
    if ((text == nullptr && text_length > 0) || (control == nullptr && control_length > 0)) return -1;
    if (header != nullptr) *header = squish::decode_message_header(state.location.header_bytes.data());
    uint32_t got = 0;
    if (control != nullptr && control_length > 0) {
      if (!engine->read_control(state.location, control_length, reinterpret_cast<uint8_t*>(control), &got).ok()) {
        return -1;
      }
    }
    got = 0;
    if (text != nullptr && text_length > 0) {
      // The count comes back as a signed 32-bit number.
      const uint32_t ask = text_length > INT32_MAX ? INT32_MAX : text_length;
      if (!engine->read_text(state.location, offset, ask, reinterpret_cast<uint8_t*>(text), &got).ok()) return -1;
    }
    return static_cast<int32_t>(got);
  });
}

uint16_t write_message(MessageHandle& message, int append, const MessageHeader* header, const char* text,
                       uint32_t text_length, uint32_t total_length, uint32_t control_length, const char* control) {
  return guarded(uint16_t{1}, [&]() -> uint16_t {
    MessageState& state = message.state();
    squish::SquishArea* engine = state.engine();
    if (engine == nullptr || append != 0 || header == nullptr) return 1;
    if ((text == nullptr && text_length > 0) || (control == nullptr && control_length > 0)) return 1;
    if (state.is_new) {
      // The whole text comes in this one call: a total beyond it would be a
      // message we could never finish.
      if (total_length > text_length) return 1;
      // A group of one: what was queued before goes first, with its own outcomes.
      engine->commit();
      engine->queue(squish::NewMessage{header, reinterpret_cast<const uint8_t*>(control), control_length,
                                       reinterpret_cast<const uint8_t*>(text), text_length});
      engine->commit();
      state.area->message_count = engine->message_count();
      if (engine->take_last_outcome() != StatusCode::ok) return 1;
      state.location = engine->last_committed();
      state.is_new = false;
      return 0;
    }
    // An existing message takes a new header only; its text stays.
    if (text != nullptr || text_length > 0 || total_length > 0 || control != nullptr || control_length > 0) return 1;
    squish::HeaderChange change;
    change.replace = header;
    bool applied = false;
    const Status status = engine->change_header(state.location, change, &applied);
    return status.ok() ? 0 : 1;
  });
}

int queue_message(AreaHandle& area, const MessageHeader* header, const char* text, uint32_t text_length,
                  uint32_t control_length, const char* control) {
  return guarded(1, [&]() -> int {
    squish::SquishArea& engine = *area.state().engine;
    if (header == nullptr || !engine.writable()) return 1;
    if ((text == nullptr && text_length > 0) || (control == nullptr && control_length > 0)) return 1;
    engine.queue(squish::NewMessage{header, reinterpret_cast<const uint8_t*>(control), control_length,
                                    reinterpret_cast<const uint8_t*>(text), text_length});
    area.message_count = engine.message_count();
    return 0;
  });
}

char* queue_room(AreaHandle& area, uint32_t text_length) {
  return guarded(static_cast<char*>(nullptr), [&]() -> char* {
    return reinterpret_cast<char*>(area.state().engine->text_room(text_length));
  });
}

int commit_messages(AreaHandle& area) {
  return guarded(1, [&]() -> int {
    squish::SquishArea& engine = *area.state().engine;
    engine.commit();
    area.message_count = engine.message_count();
    return 0;
  });
}

void take_results(AreaHandle& area, std::vector<uint16_t>& results) {
  AreaState& state = area.state();
  state.engine->take_outcomes(&state.outcomes);
  area.message_count = state.engine->message_count();
  guarded(0, [&]() {
    for (StatusCode code : state.outcomes) {
      results.push_back(code == StatusCode::ok     ? QUEUED_STORED
                        : code == StatusCode::busy ? QUEUED_AREA_BUSY
                                                   : QUEUED_NOT_STORED);
    }
    return 0;
  });
}

int mark_message(MessageHandle& message, uint32_t bits, uint32_t must_have, uint32_t must_lack) {
  return guarded(MARK_FAILED, [&]() -> int {
    MessageState& state = message.state();
    squish::SquishArea* engine = state.engine();
    if (engine == nullptr || state.is_new) return MARK_FAILED;
    squish::HeaderChange change;
    change.add_bits = bits;
    change.must_have = must_have;
    change.must_lack = must_lack;
    bool selected = false;
    const Status status = engine->change_header(state.location, change, &selected);
    if (!status.ok()) return MARK_FAILED;
    return selected ? MARK_DONE : MARK_NOT_SELECTED;
  });
}

int32_t get_text_length(MessageHandle& message) {
  MessageState& state = message.state();
  if (state.engine() == nullptr || state.is_new) return -1;
  const uint32_t length = state.location.text_length();
  return length > INT32_MAX ? -1 : static_cast<int32_t>(length);
}

uint32_t get_high_water(AreaHandle& area) {
  return guarded(uint32_t{0}, [&]() -> uint32_t {
    uint32_t number = 0;
    if (!area.state().engine->high_water(&number).ok()) return 0;
    return number;
  });
}

int set_high_water(AreaHandle& area, uint32_t number) {
  return guarded(1, [&]() { return area.state().engine->set_high_water(number).ok() ? 0 : 1; });
}

int lock_area(AreaHandle& area) {
  return guarded(LOCK_FAILED, [&]() -> int {
    const Status status = area.state().engine->hold_lock();
    if (status.ok()) return LOCK_HELD;
    return status.code() == StatusCode::busy ? LOCK_BUSY : LOCK_FAILED;
  });
}

void unlock_area(AreaHandle& area) { area.state().engine->release_lock(); }

uint32_t get_umsgid(MessageHandle& message) {
  MessageState& state = message.state();
  if (state.engine() == nullptr || state.is_new) return 0;
  return state.location.umsgid;
}

uint32_t find_message(AreaHandle& area, uint32_t umsgid) {
  return guarded(uint32_t{0}, [&]() -> uint32_t {
    uint32_t number = 0;
    if (!area.state().engine->find_umsgid(umsgid, &number).ok()) return 0;
    return number;
  });
}

int sync_area(AreaHandle& area) {
  return guarded(1, [&]() { return area.state().engine->sync().ok() ? 0 : 1; });
}

}  // namespace tobrane
