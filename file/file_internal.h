// What file.cpp, the shared part of the file layer, needs from the system's
// part (file_posix.cpp, file_windows.cpp) beyond File's own members, and
// what both parts share: the bounded wait for another holder's lock and the
// texts of failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "file/file.h"

namespace tobrane::file_internal {

// Tries again after short pauses until the env's lock wait is over.
class BoundedWait {
 public:
  explicit BoundedWait(const FileEnv* env);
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

// The system's calls: a rename that never replaces a file (sets *exists
// when to is there), a removal, the sync of a file's folder, and this
// process's id for temporary names.
Status system_rename(const std::string& from, const std::string& to, bool* exists);
void system_remove(const std::string& path);
Status system_sync_folder_of(const std::string& path);
uint64_t process_id();

}  // namespace tobrane::file_internal
