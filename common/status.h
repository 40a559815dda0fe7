// The result of an operation inside msgbase/: what failed and in which file.
// The Message-API boundary gives its callers the code alone, which the
// commands put in words where they print a text; tests and diagnostics read
// the code and the text.
#pragma once

#include <string>
#include <utility>

namespace tobrane {

enum class StatusCode {
  ok,
  not_found,         // a file of the area, or the message, does not exist
  corrupt,           // a file breaks a rule of the format
  io_error,          // the operating system refused a read or a write
  busy,              // another process held the lock for too long
  invalid_argument,  // the caller asked for something the area cannot do
  too_large,         // the data file would pass its 4 GiB limit
  read_only,         // the area was opened without write access
  not_selected,      // a conditional change found the stored data no longer qualify; nothing written
  out_of_memory,     // memory ran out on the way; nothing changed
};

class Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status success() { return Status(); }

  bool ok() const { return code_ == StatusCode::ok; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  StatusCode code_ = StatusCode::ok;
  std::string message_;
};

}  // namespace tobrane
