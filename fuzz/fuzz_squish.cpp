// The Squish reader over an arbitrary .sqd/.sqi pair: open, count, read every
// header and text, and the mark.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "msgbase/msgapi.h"

using namespace tobrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const auto base = fuzz::scratch_dir() / "area";
  fuzz::unpack_squish_pair(data, size, base);

  AreaPtr area = open_area(fuzz::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  if (!area) return 0;
  std::vector<char> text;
  std::vector<char> control(256);
  // A corrupt count must not make us walk forever: a valid base cannot hold
  // more messages than the .sqd has frame headers.
  const uint32_t count = area->message_count;
  if (count > size / 28 + 1) __builtin_trap();
  for (uint32_t n = 1; n <= count; ++n) {
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, n);
    if (!message) continue;
    MessageHeader header;
    read_message(*message, &header, 0, 0, nullptr, 0, nullptr);
    const int32_t length = get_text_length(*message);
    if (length > static_cast<int32_t>(size)) __builtin_trap();
    if (length > 0) {
      text.assign(static_cast<std::size_t>(length), '\0');
      read_message(*message, nullptr, 0, static_cast<uint32_t>(length), text.data(),
                   static_cast<uint32_t>(control.size()), control.data());
    }
    close_message(message);
  }
  get_high_water(*area);
  close_area(area);
  return 0;
}
