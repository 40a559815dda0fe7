// What the two implementations of the file layer (file_posix.cpp,
// file_windows.cpp) share from file.cpp: the fault hook's counting, the
// bounded wait for another holder's lock, and the texts of failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/file.h"

namespace tobrane::file_internal {

// Counts one read; true when the installed plan makes it fail with EIO.
bool read_fails();
// How much of ask one read may take: all of it, or half under short_reads.
std::size_t read_piece(std::size_t ask);

// Counts one write; true when the installed plan makes it fail, with its errno
// value and the bytes that the failing write still writes first (a torn write).
bool write_fails(int* error, std::size_t* torn_bytes);
// The first bytes of a run of parts, for a torn write.
std::vector<uint8_t> prefix_of(const ConstBuffer* parts, std::size_t count, std::size_t bytes);

// Tries again after short pauses until the lock wait (LockWaitOverride) is over.
class BoundedWait {
 public:
  BoundedWait();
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

}  // namespace tobrane::file_internal
