// The file layer under the Squish engine: positioned reads and writes on one
// handle per file, size, truncation and the byte-0 lock. It is the one place
// that speaks to the operating system: file_posix.cpp and file_windows.cpp
// implement it, the build picks one, and file.cpp holds what both share.
//
// Every write-like call (write_at, truncate, rename_no_replace) counts as one
// write, and every read_at as one read, for the fault plan of the FileEnv the
// file was opened with. Tests use it to make a chosen write fail, as a full
// disk or a crash would, and to shorten reads, without root or special file
// systems; the program runs with no plan:
//
//   FileEnv env;
//   env.faults = FaultPlan{.fail_write = 3,           // the third write from now fails ...
//                          .fail_later_writes = true}; // ... and every one after it (a crash:
//                                                       //     not even the clean-up gets through)
//   ... open files or areas with &env, run ...
//   // env.writes tells how many writes were tried while the plan was set.
//
// With fail_later_writes false only that one write fails and the engine's
// clean-up runs, as after a transient full disk. A failed write writes no byte,
// unless torn_bytes asks for a torn write: the first bytes reach the file and
// then the error comes, as when a write stops at a file size limit.
//
// A test may also set a FileWatch in the env: it is told of every change the
// files and their folders go through, and may stop the run at a sync, as a
// power cut would (tests/support/power_cut.h).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace tobrane {

struct FaultPlan {
  uint64_t fail_write = 0;         // 1-based number of the write that fails; 0 = none
  bool fail_later_writes = false;  // every write after fail_write fails as well
  int write_error = ENOSPC;        // errno of a failed write
  std::size_t torn_bytes = 0;      // bytes a failing write_at still writes first
  uint64_t fail_read = 0;          // 1-based number of the read that fails with EIO; 0 = none
  bool short_reads = false;        // every read returns at most half the bytes asked (at least 1)
};

constexpr std::chrono::milliseconds DEFAULT_LOCK_WAIT{10000};

class FileWatch;

// What the files of one run share: how long a lock is waited for, and a
// test's fault plan with the reads and writes counted under it. A file
// opened without one waits DEFAULT_LOCK_WAIT and never fails on purpose.
struct FileEnv {
  std::chrono::milliseconds lock_wait = DEFAULT_LOCK_WAIT;
  std::optional<FaultPlan> faults;
  uint64_t writes = 0;  // tried since the plan was set, failed ones included
  uint64_t reads = 0;
  FileWatch* watch = nullptr;  // a test's, or none
};

// What tells one file from another while it exists: its device and its
// number there (on Windows the volume serial number and the file index). A
// removed file's id may be given to a file made later.
struct FileId {
  uint64_t device = 0;
  uint64_t number = 0;
  bool operator==(const FileId&) const = default;
};

struct ConstBuffer {
  const void* data;
  std::size_t size;
};

struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using StreamPtr = std::unique_ptr<std::FILE, StreamCloser>;

class File {
 public:
  // Every mode opens regular files only: a FIFO, a device or a directory is
  // refused at once, without blocking in the open and without reading it.
  enum class Mode {
    read_only,
    read_write,
    create_exclusive,  // read-write, a new file only
    // Read-write, created when missing; a symbolic link in the last part of
    // the path is refused, dangling or not, so nothing is made elsewhere.
    create_or_open_no_follow,
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens path. A missing file (or directory) gives not_found; an existing
  // file with create_exclusive gives io_error and sets *exists when given;
  // something other than a regular file gives invalid_argument.
  static Status open(const std::string& path, Mode mode, File* out, bool* exists = nullptr, FileEnv* env = nullptr);

  bool is_open() const { return handle_ != -1; }
  bool writable() const { return writable_; }
  const std::string& path() const { return path_; }
  FileEnv* env() const { return env_; }

  // Reads up to size bytes at offset; *got < size only at the end of the file.
  Status read_at(uint64_t offset, void* buffer, std::size_t size, std::size_t* got);
  // Reads exactly size bytes or fails (corrupt when the file ends first).
  Status read_exact(uint64_t offset, void* buffer, std::size_t size);

  // Writes all bytes at offset, or fails. The parts are written as one run of
  // bytes with a single system call where the kernel takes them all at once.
  Status write_at(uint64_t offset, const void* data, std::size_t size);
  static constexpr std::size_t MAX_PARTS = 8;
  Status write_at(uint64_t offset, const ConstBuffer* parts, std::size_t count);

  Status size(uint64_t* size);
  // The size the open found, where the system told it on the way (POSIX);
  // empty where only size() asks (Windows).
  std::optional<uint64_t> size_at_open() const { return size_at_open_; }
  Status truncate(uint64_t size);
  // The write_at and truncate calls tried through this handle, failed ones
  // included: bytes read before the count moved may no longer be the file's.
  uint64_t changes() const { return changes_; }

  // What was written to the file reaches the disk (fdatasync, or
  // FlushFileBuffers on Windows) before this returns; no write for the hook.
  Status sync();

  // Exclusive lock on byte 0, length 1 (a POSIX write lock, or a Windows
  // range lock), waiting up to the env's lock wait.
  Status lock_first_byte();
  void unlock_first_byte();

  // Whether path still names this open file (it was not removed or replaced).
  bool still_at(const std::string& path) const;
  Status id(FileId* out) const;

  void close();

 private:
  // The system's parts (file_posix.cpp, file_windows.cpp), called once the
  // checks and the fault plan passed. open_handle opens, read_some reads
  // once (got 0 at the end), write_parts writes every byte of the parts,
  // try_lock tries the byte-0 lock once (*taken false when another holds
  // it), set_end sets the end of the file, flush syncs it.
  static Status open_handle(const std::string& path, Mode mode, File* out, bool* exists, FileEnv* env);
  Status flush();
  Status read_some(uint64_t offset, uint8_t* buffer, std::size_t size, std::size_t* got);
  Status write_parts(uint64_t offset, const ConstBuffer* parts, std::size_t count);
  Status try_lock(bool* taken);
  Status set_end(uint64_t size);
  friend Status open_read_stream(const std::string& path, StreamPtr* out, uint64_t* size);
  // Hands the open file over to a binary C stream; the file is closed after.
  Status into_stream(StreamPtr* out);

  std::intptr_t handle_ = -1;  // a descriptor or a Windows HANDLE; -1 for none
  bool writable_ = false;
  std::string path_;
  FileEnv* env_ = nullptr;
  uint64_t changes_ = 0;
  std::optional<uint64_t> size_at_open_;
};

// Opens a regular file for reading as a binary C stream, through the same
// checks as File::open, and tells its size when size is given: for the text
// readers above the engine (the configuration, the packet).
Status open_read_stream(const std::string& path, StreamPtr* out, uint64_t* size = nullptr);

// Standard output and error carry their bytes unchanged (no line-end
// translation on Windows); called once at start-up.
void use_binary_console();

// Removes a file; used only to undo a creation of our own.
void remove_file(const std::string& path, FileEnv* env = nullptr);

// The names of the entries of folder (without "." and ".."), in no order.
Status list_folder(const std::string& folder, std::vector<std::string>* names);

// Makes the names in the folder of path (a file newly made there) reach the
// disk, so that the file is still found after a power cut; a no-op where the
// system keeps names safe by itself (Windows).
Status sync_folder_of(const std::string& path, FileEnv* env = nullptr);

// Moves from to the name to, unless to exists: then nothing moves and the
// result is io_error with *exists set when given. Never replaces a file.
// Counts as a write for the fault hook.
Status rename_no_replace(const std::string& from, const std::string& to, bool* exists = nullptr,
                         FileEnv* env = nullptr);

// Creates a new, empty file in which to build what is then moved into place:
// path followed by "." + this process's id + ".tmp", so in the same folder.
// A file of that name can only be left by a killed process that had the same
// id, and is replaced.
Status create_temporary(const std::string& path, File* out, FileEnv* env = nullptr);

// What a test learns of the changes made through an env that holds it:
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

}  // namespace tobrane
