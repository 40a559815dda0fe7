// Reads every message of a Squish area back through msgbase/, for tests
// that check what a command stored.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "tests/support/test_session.h"

namespace tobrane::test {

struct StoredMessage {
  MessageHeader header;
  std::string text;  // all stored text bytes, terminator included
};

// The messages of the area at base path, in number order. A failure to open
// or read is a test failure.
inline std::vector<StoredMessage> read_area(const std::string& base) {
  std::vector<StoredMessage> messages;
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  if (!area) {
    ADD_FAILURE() << "cannot open area " << base;
    return messages;
  }
  for (uint32_t number = 1; number <= area->message_count; ++number) {
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, number);
    if (!message) {
      ADD_FAILURE() << "cannot open message " << number << " of " << base;
      break;
    }
    StoredMessage stored;
    EXPECT_GE(read_message(*message, &stored.header, 0, 0, nullptr, 0, nullptr), 0);
    const int32_t length = get_text_length(*message);
    EXPECT_GE(length, 0);
    if (length > 0) {
      stored.text.assign(static_cast<std::size_t>(length), '\x7F');
      EXPECT_EQ(read_message(*message, nullptr, 0, static_cast<uint32_t>(length), stored.text.data(), 0, nullptr),
                length);
    }
    close_message(message);
    messages.push_back(std::move(stored));
  }
  close_area(area);
  return messages;
}

}  // namespace tobrane::test
