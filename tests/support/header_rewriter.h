// Changes message headers of a Squish area in place from outside the engine,
// as another Squish program (or a sysop's tool) does: under the area's
// byte-0 lock, the 238 bytes of the message and its index record's hash. The
// program itself only ever marks headers (mark_message); tests and the
// benchmark's generator use this to make any other change to an area.
//
// Self-contained (no test framework), so that the benchmark links it too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/status.h"
#include "file/file.h"
#include "msgbase/message_header.h"

namespace tobrane::test {

class HeaderRewriter {
 public:
  HeaderRewriter() = default;
  HeaderRewriter(const HeaderRewriter&) = delete;  // its files keep its env
  HeaderRewriter& operator=(const HeaderRewriter&) = delete;

  // Opens base + ".sqd" and ".sqi" for writing.
  static Status open(const std::string& base, HeaderRewriter* out);

  // The number of index records: messages 1 to count.
  uint32_t count() const { return count_; }

  // Gives edit the header of message number (index record number - 1) as
  // stored, and writes what it makes of it back exactly: the 238 bytes when
  // they differ, then the hash of the record when it changes. Nothing else,
  // not even 0x20000, is set for the caller.
  Status rewrite(uint32_t number, const std::function<void(MessageHeader&)>& edit);

 private:
  SystemEnv env_;  // the other program's own
  File data_;
  File index_;
  uint32_t count_ = 0;
};

// One rewrite of one header, files opened and closed around it.
Status rewrite_header(const std::string& base, uint32_t number, const std::function<void(MessageHeader&)>& edit);

}  // namespace tobrane::test
