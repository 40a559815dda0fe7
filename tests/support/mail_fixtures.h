// What the tests of whole runs share: the import's console texts, an area
// read back both through msgbase/ and straight from its raw files, and packets
// of many distinct messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "msgbase/checker.h"
#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/area_reader.h"
#include "tests/support/qwk_packet.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane::test {

inline std::string import_heading(int conference) {
  char text[32];
  std::snprintf(text, sizeof text, "\nArea %-5d: ", conference);
  return text;
}

inline std::string import_count(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%-5d\b\b\b\b\b", n);
  return text;
}

// The speed depends on the clock: compare it masked as "#".

// How many progress numbers a run has printed: each ends in five backspaces.
inline int progress_printed(const std::string& err) {
  int count = 0;
  for (std::size_t at = err.find("\b\b\b\b\b"); at != std::string::npos; at = err.find("\b\b\b\b\b", at + 5)) ++count;
  return count;
}

// The raw index as another reader sees it: num_msg from the .sqd's base
// header, then that many UMSGIDs from the .sqi.
inline std::vector<uint32_t> raw_umsgids(const std::string& base) {
  const std::string data = read_file(base + ".sqd");
  const std::string index = read_file(base + ".sqi");
  auto u32 = [](const std::string& bytes, std::size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
  };
  std::vector<uint32_t> ids;
  if (data.size() < 256) {
    ADD_FAILURE() << base << ".sqd is shorter than its base header";
    return ids;
  }
  const uint32_t count = u32(data, 4);
  if (index.size() < std::size_t{count} * 12) {
    ADD_FAILURE() << base << ".sqi holds fewer than " << count << " records";
    return ids;
  }
  for (uint32_t n = 0; n < count; ++n) ids.push_back(u32(index, std::size_t{n} * 12 + 4));
  return ids;
}

// The texts of an area (terminators included) after checking every rule of
// the format and that UMSGIDs strictly rise in the raw index.
inline std::vector<std::string> checked_texts(const std::string& base) {
  std::vector<std::string> texts;
  const Status status = squish::check_area(test::env(), base);
  EXPECT_TRUE(status.ok()) << status.message();
  if (!status.ok()) return texts;
  const std::vector<uint32_t> ids = raw_umsgids(base);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << base << " record " << i + 1;
  for (const StoredMessage& m : read_area(base)) texts.push_back(m.text);
  EXPECT_EQ(texts.size(), ids.size()) << base;
  return texts;
}

// The text a message of the packet below is stored with.
inline std::string stored_text(const std::string& body) {
  std::string text = body;
  for (char& c : text) {
    if (c == QWK_CR) c = '\r';
  }
  return text + '\0';
}

// A message of an area made for an export: its attributes and its text.
struct AreaMessage {
  uint32_t attr;
  std::string text;
};

// An area of such messages, from "Sysop" to "All", subject "Reply <i>".
inline void make_area(const fs::path& base, const std::vector<AreaMessage>& messages) {
  AreaPtr area = open_area(test::session(), base.string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const MessageHeader header = make_header("Sysop", "All", "Reply " + std::to_string(i), messages[i].attr);
    ASSERT_EQ(append_message(*area, header, messages[i].text), StatusCode::ok);
  }
}

// The reply file cut into its packet id block and one string per message.
inline std::vector<std::string> reply_messages(const std::string& reply) {
  std::vector<std::string> messages;
  std::size_t at = 128;
  while (at + 128 <= reply.size()) {
    const std::size_t blocks = std::stoul(reply.substr(at + 116, 6));
    if (blocks < 2 || at + blocks * 128 > reply.size()) break;
    messages.push_back(reply.substr(at, blocks * 128));
    at += blocks * 128;
  }
  EXPECT_EQ(at, std::max<std::size_t>(reply.size(), 128)) << "the reply file ends inside a message";
  return messages;
}

// A message of a reply with its logical number blanked, to compare messages
// of different runs.
inline std::string without_logical_number(std::string message) {
  message[125] = message[126] = '\0';
  return message;
}

// A packet of count distinct messages: runs of run_length messages per
// conference, the conferences taken in turn, bodies of varied lengths whose
// first line names the message.
struct ManyMessages {
  std::vector<QwkMessageFields> messages;
  std::string bytes;

  // Per conference, the stored texts of its messages of the packet, in order.
  std::map<uint16_t, std::vector<std::string>> texts_by_conference(std::size_t first_messages) const {
    std::map<uint16_t, std::vector<std::string>> texts;
    for (std::size_t i = 0; i < first_messages && i < messages.size(); ++i) {
      texts[messages[i].conference].push_back(stored_text(messages[i].body));
    }
    return texts;
  }
};

inline ManyMessages many_messages(const std::string& tag, std::size_t count, const std::vector<uint16_t>& conferences,
                                  std::size_t run_length) {
  ManyMessages packet;
  for (std::size_t i = 0; i < count; ++i) {
    QwkMessageFields m;
    m.conference = conferences[(i / run_length) % conferences.size()];
    m.subject = tag + " " + std::to_string(i);
    m.body = tag + " message " + std::to_string(i) + QWK_CR;
    const std::size_t filler = (i * 7919) % 900;
    for (std::size_t k = 0; k < filler; ++k) m.body += k % 64 == 63 ? QWK_CR : static_cast<char>('a' + (i + k) % 26);
    packet.messages.push_back(m);
  }
  packet.bytes = qwk_packet(packet.messages);
  return packet;
}

}  // namespace tobrane::test
