// Builds QWK message files byte by byte for tests, independently of the
// production QWK code: a packet header block, then per message a header block
// and its body blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tobrane::test {

constexpr std::size_t QWK_BLOCK = 128;
constexpr char QWK_CR = '\xE3';  // the QWK line end

struct QwkMessageFields {
  char status = ' ';
  std::string date = "12-31-99";  // 8 bytes at offset 8
  std::string time = "23:59";     // 5 bytes at offset 16
  std::string to = "All";
  std::string from = "Sysop";
  std::string subject = "Test";
  uint16_t conference = 0;
  char active = '\xE1';
  // Raw body bytes, padded with blanks to whole blocks (at least one).
  std::string body = "Hello" + std::string(1, QWK_CR);
  // The raw 6-byte block count field; by default the body's blocks plus one,
  // left-justified.
  std::optional<std::string> blocks;
};

// field bytes at offset, cut to width, the rest of the field left as it is.
inline void put_field(std::string& block, std::size_t offset, std::size_t width, const std::string& text) {
  block.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

inline std::string qwk_block_of(const std::string& text) {
  std::string block(QWK_BLOCK, ' ');
  put_field(block, 0, QWK_BLOCK, text);
  return block;
}

inline std::string qwk_body_blocks(const std::string& body) {
  std::size_t count = (body.size() + QWK_BLOCK - 1) / QWK_BLOCK;
  if (count == 0) count = 1;
  std::string blocks(count * QWK_BLOCK, ' ');
  blocks.replace(0, body.size(), body);
  return blocks;
}

inline std::string qwk_header_block(const QwkMessageFields& m) {
  std::string block(QWK_BLOCK, ' ');
  block[0] = m.status;
  put_field(block, 1, 7, "1");
  put_field(block, 8, 8, m.date);
  put_field(block, 16, 5, m.time);
  put_field(block, 21, 25, m.to);
  put_field(block, 46, 25, m.from);
  put_field(block, 71, 25, m.subject);
  const std::size_t body_blocks = qwk_body_blocks(m.body).size() / QWK_BLOCK;
  put_field(block, 116, 6, m.blocks ? *m.blocks : std::to_string(body_blocks + 1));
  block[122] = m.active;
  block[123] = static_cast<char>(m.conference & 0xFF);
  block[124] = static_cast<char>(m.conference >> 8);
  block[125] = 1;
  block[126] = 0;
  return block;
}

// The header block followed by the body blocks.
inline std::string qwk_message(const QwkMessageFields& m) { return qwk_header_block(m) + qwk_body_blocks(m.body); }

inline std::string qwk_packet(const std::vector<QwkMessageFields>& messages) {
  std::string file = qwk_block_of("Produced by the Tobrane tests");
  for (const QwkMessageFields& m : messages) file += qwk_message(m);
  return file;
}

}  // namespace tobrane::test
