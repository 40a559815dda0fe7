// The message header as the commands and the engine both hold it: the
// fields of a Squish message header, decoded. The boundary (msgapi.h) hands
// it to the commands; the format (squish_format.h) encodes it on disk.
#pragma once

#include <array>
#include <cstdint>

#include "common/msg_stamp.h"

namespace tobrane {

struct NetAddress {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;
};

// The message header. Texts are NUL-padded; a text that fills its whole field
// has no terminator. The engine stores it field by field, never as this struct.
struct MessageHeader {
  uint32_t attr = 0;
  char from[36] = {};
  char to[36] = {};
  char subject[72] = {};
  NetAddress orig{};
  NetAddress dest{};
  MsgStamp date_written{};
  MsgStamp date_arrived{};
  int16_t utc_ofs = 0;
  uint32_t replyto = 0;
  std::array<uint32_t, 9> replies{};
  uint32_t umsgid = 0;
  char fts_date[20] = {};
};

}  // namespace tobrane
