// Placeholder engine: the boundary links and reports every area as
// unavailable until the Squish engine replaces this file.
#include "msgbase/msgapi.h"

namespace tobrane {

struct AreaState {};
struct MessageState {};

AreaHandle::AreaHandle(std::unique_ptr<AreaState> state) : state_(std::move(state)) {}
AreaHandle::~AreaHandle() = default;
MessageHandle::MessageHandle(std::unique_ptr<MessageState> state) : state_(std::move(state)) {}
MessageHandle::~MessageHandle() = default;

uint16_t open_api(const ApiInfo& info) { return info.version == 1 ? 0 : 1; }
void close_api() {}

AreaPtr open_area(const char*, int, int) { return nullptr; }
int close_area(AreaPtr& area) {
  area.reset();
  return 0;
}
MessagePtr open_message(AreaHandle&, int, uint32_t) { return nullptr; }
int close_message(MessagePtr& message) {
  message.reset();
  return 0;
}
int32_t read_message(MessageHandle&, MessageHeader*, uint32_t, uint32_t, char*, uint32_t, char*) { return -1; }
uint16_t write_message(MessageHandle&, int, const MessageHeader*, const char*, uint32_t, uint32_t, uint32_t,
                       const char*) {
  return 1;
}
int32_t get_text_length(MessageHandle&) { return -1; }
uint32_t get_high_water(AreaHandle&) { return 0; }
int set_high_water(AreaHandle&, uint32_t) { return 1; }

}  // namespace tobrane
