// What file.cpp, the shared part of the file layer, and the system's part
// (file_posix.cpp, file_windows.cpp) share: the bounded wait for another
// holder's lock, the texts of failures and this process's id.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "file/file.h"

namespace tobrane::file_internal {

// Tries again after short pauses until the wait is over.
class BoundedWait {
 public:
  explicit BoundedWait(std::chrono::milliseconds wait);
  // Sleeps before the next try; false when the wait is over.
  bool pause();

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::microseconds pause_{500};
};

// A failed write with its errno value: read_only for EBADF, too_large for EFBIG.
Status write_error(const std::string& path, int error);
Status os_error(const std::string& what, const std::string& path, const std::string& reason);
Status busy_error(const std::string& path);

// Whether path names a place without a folder to start from: "/..." on
// POSIX; on Windows also "\\...", or a drive letter and a colon.
bool is_absolute(const std::string& path);

// This process's id, for temporary names.
uint64_t process_id();

}  // namespace tobrane::file_internal
