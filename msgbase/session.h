// A run of the message base, from open_api to close_api: the env its files
// are reached through (with how long a lock is waited for), the bounds of a
// group of appends, and the one area of the run that holds a pending group.
// Nothing of it is kept outside this object: tests start a session with
// the env and options they need.
#pragma once

#include <chrono>
#include <cstddef>

#include "file/file.h"

namespace tobrane {

// What the session knows of the area that holds its pending group: only that
// the group can be committed. The area sets and clears itself as pending.
class PendingGroup {
 public:
  virtual void commit() = 0;

 protected:
  ~PendingGroup() = default;
};

// Bounds of a group of appends committed together: whichever comes first.
// The age is checked as messages are queued.
constexpr std::size_t GROUP_MAX_BYTES = 1024 * 1024;  // of frames held in memory
constexpr std::size_t GROUP_MAX_MESSAGES = 512;
constexpr std::chrono::milliseconds GROUP_MAX_AGE{20};  // since its first message

struct GroupBounds {
  std::size_t max_bytes = GROUP_MAX_BYTES;
  std::size_t max_messages = GROUP_MAX_MESSAGES;
  std::chrono::milliseconds max_age = GROUP_MAX_AGE;
};

class Session {
 public:
  explicit Session(FileEnv& env) : files(env) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // REQUIRES: every area of the session is closed.
  ~Session() = default;

  // The files of every area of the session are opened with this env: the
  // program's real file system, or a test's wrapper of it.
  FileEnv& files;
  GroupBounds groups;

  // Commits the pending group of whichever area of this session has one, so
  // that appends reach the files in the order they were made.
  void commit_pending() {
    if (pending_area != nullptr) pending_area->commit();
  }
  // The area holding the pending group, or none; areas set and clear it.
  PendingGroup* pending_area = nullptr;
};

}  // namespace tobrane
