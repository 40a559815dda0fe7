// The file env of the tests and fuzzers, after LevelDB's
// FaultInjectionTestEnv: the real file system (a SystemEnv) with a fault
// plan, the reads and writes counted under it, and a watch told of every
// change. The program's own env has none of these.
//
// Every write-like call (write, set_end, rename_no_replace) counts as one
// write, and every read as one read, while a plan is set. Tests use it to
// make a chosen write fail, as a full disk or a crash would, and to shorten
// reads, without root or special file systems:
//
//   TestEnv& env = test::env();  // the test session's (tests/support/test_session.h)
//   FaultInjector faults(FaultPlan{.fail_write = 3,          // the third write from now fails ...
//                                  .fail_later_writes = true});  // ... and every one after it (a crash:
//                                                                 //     not even the clean-up gets through)
//   ... open files or areas through env, run ...
//   // faults.writes() tells how many writes were tried while the plan was set.
//
// With fail_later_writes false only that one write fails and the engine's
// clean-up runs, as after a transient full disk. A failed write writes no byte,
// unless torn_bytes asks for a torn write: the first bytes reach the file and
// then the error comes, as when a write stops at a file size limit.
//
// A test may also set a FileWatch: it is told of every change the files and
// their folders go through, and may stop the run at a sync, as a power cut
// would (tests/support/power_cut.h).
//
// And the env keeps a rule of the engine's: nothing is synced while an
// area's lock (LockKind::area) is held, since every other program that uses
// the area waits for it meanwhile. A sync of a file or a folder under one is
// made as asked, and reported to broken_rule: in the tests a failure of the
// test that runs (tests/support/lock_rule.cpp), elsewhere (the fuzzers) the
// end of the process.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/file.h"

namespace tobrane {

struct FaultPlan {
  uint64_t fail_write = 0;         // 1-based number of the write that fails; 0 = none
  bool fail_later_writes = false;  // every write after fail_write fails as well
  int write_error = ENOSPC;        // errno of a failed write
  std::size_t torn_bytes = 0;      // bytes a failing write still writes first
  uint64_t fail_read = 0;          // 1-based number of the read that fails with EIO; 0 = none
  bool short_reads = false;        // every read returns at most half the bytes asked (at least 1)
};

// What a test learns of the changes made through a TestEnv that holds it:
// before each, whether it may be made (false stops it, and the caller gets
// an error: the power is cut); after each one made, what it was. Creating
// opens only ask; every open that went through is told. A sync is the
// watch's alone: it keeps what reached the disk, the system is not asked.
class FileWatch {
 public:
  enum class Change { create, write, truncate, sync, rename, remove, sync_folder };
  virtual ~FileWatch() = default;
  virtual bool allow(Change change) = 0;
  virtual void opened(const File& file, bool may_create) = 0;
  virtual void wrote(const File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) = 0;
  virtual void truncated(const File& file, uint64_t size) = 0;
  virtual void synced(const File& file) = 0;
  virtual void renamed(const std::string& from, const std::string& to) = 0;
  virtual void removed(const std::string& path) = 0;
  virtual void folder_synced(const std::string& path) = 0;
};

class TestEnv : public SystemEnv {
 public:
  std::optional<FaultPlan> faults;
  uint64_t writes = 0;  // tried since the plan was set, failed ones included
  uint64_t reads = 0;
  FileWatch* watch = nullptr;
  // Told of each sync made under an area lock, with what it synced.
  void (*broken_rule)(const std::string& what) = nullptr;

  // The area locks this process holds through the env now.
  std::size_t area_locks_held() const { return area_locks_held_; }

  Status open(const std::string& path, File::Mode mode, File* out, bool* exists) override;
  Status read(File& file, uint64_t offset, void* buffer, std::size_t size, std::size_t* got) override;
  Status write(File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) override;
  Status set_end(File& file, uint64_t size) override;
  Status sync(File& file) override;
  Status sync_folder_of(const std::string& path) override;
  Status rename_no_replace(const std::string& from, const std::string& to, bool* exists) override;
  void remove_file(const std::string& path) override;
  Status try_lock(File& file, LockKind kind, bool* taken) override;
  void unlock(File& file, LockKind kind) override;

 private:
  // Reports a sync of what when an area lock is held.
  void check_no_area_lock(const std::string& what);
  // The files whose area locks are held, the first few of them: kept
  // without allocating, so that a test's failed allocation never comes
  // between a lock and its caller.
  std::array<const File*, 8> area_locks_{};
  std::size_t area_locks_held_ = 0;

  // Counts one read or write; true when the plan makes it fail.
  bool read_fails();
  bool write_fails(int* error, std::size_t* torn_bytes);
};

}  // namespace tobrane
