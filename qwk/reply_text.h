// One message made into a reply: its body (the text without its tear or
// origin line, with our tear line, encoded into whole blocks) and its
// header block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/area_config.h"
#include "msgbase/msgapi.h"
#include "qwk/fields.h"

namespace tobrane {

enum class TextResult { ready, unreadable, too_long };

class ReplyText {
 public:
  // Reads and prepares the message's body; unreadable also when memory for
  // it cannot be had.
  TextResult prepare(MessageHandle& message);
  // The same from the message's text as stored, length bytes of it.
  TextResult prepare(const char* text, uint32_t length);

  // The prepared body: whole blocks.
  const uint8_t* body() const { return text_.data(); }
  std::size_t body_size() const { return blocks_ * QWK_BLOCK_SIZE; }

  // The header block of the message whose body was prepared last.
  QwkHeader header_block(const AreaEntry& entry, const MessageHeader& header, uint16_t logical_number) const;

 private:
  TextResult make_room(uint32_t length);
  TextResult finish();

  std::vector<uint8_t> text_;  // the prepared body, blocks_ whole blocks
  std::size_t blocks_ = 0;
};

}  // namespace tobrane
