// The result of an operation inside msgbase/: what failed and in which file.
// The Message-API boundary turns it into the small integers its callers know;
// tests and diagnostics read the code and the text.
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
