// Short ways to drive the Message-API boundary in the tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"

namespace tobrane::test {

// Copies text into a fixed field: NUL-padded, no NUL when it fills the field.
template <std::size_t N>
void set_field(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

inline MessageHeader make_header(const std::string& from, const std::string& to, const std::string& subject,
                                 uint32_t attr = 0) {
  MessageHeader h;
  h.attr = attr;
  set_field(h.from, from);
  set_field(h.to, to);
  set_field(h.subject, subject);
  set_field(h.fts_date, "01 Jan 99  00:00:00");
  return h;
}

// Appends one message as the import does: queued, then committed with
// whatever the area holds queued; the result of the message.
inline StatusCode append_bytes(AreaHandle& area, const MessageHeader& header, const char* text, uint32_t length,
                               const std::string& control = "") {
  const StatusCode queued = queue_message(area, &header, text, length, static_cast<uint32_t>(control.size()),
                                          control.empty() ? nullptr : control.data());
  if (queued != StatusCode::ok) return queued;
  commit_messages(area);
  std::vector<StatusCode> results;
  take_results(area, results);
  return results.empty() ? StatusCode::io_error : results.back();
}

// Appends one message whose stored text is text with its NUL.
inline StatusCode append_message(AreaHandle& area, const MessageHeader& header, const std::string& text,
                                 const std::string& control = "") {
  return append_bytes(area, header, text.c_str(), static_cast<uint32_t>(text.size() + 1), control);
}

// The whole stored text of message n (its final NUL included, if stored), or
// "<unreadable>".
inline std::string read_text(AreaHandle& area, uint32_t n) {
  MessagePtr message = open_message(area, OPEN_READ_WRITE, n);
  if (!message) return "<unreadable>";
  const int32_t length = get_text_length(*message);
  if (length < 0) return "<unreadable>";
  std::string text(static_cast<std::size_t>(length), '\0');
  const int32_t got = read_message(*message, nullptr, 0, static_cast<uint32_t>(length), text.data(), 0, nullptr);
  if (got != length) return "<unreadable>";
  return text;
}

inline bool read_header(AreaHandle& area, uint32_t n, MessageHeader* header) {
  MessagePtr message = open_message(area, OPEN_READ_WRITE, n);
  return message && read_message(*message, header, 0, 0, nullptr, 0, nullptr) == 0;
}

}  // namespace tobrane::test
