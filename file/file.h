// The file layer under the Squish engine: positioned reads and writes on one
// handle per file, size, truncation and the byte-0 lock. It is the one place
// that speaks to the operating system.
//
// FileEnv is what the layer does, as an interface (after LevelDB's Env):
// every File is opened through an env and forwards each call to it. The
// program's env is a SystemEnv, which makes the system calls and nothing
// else (file_posix.cpp or file_windows.cpp, picked by the build); app/main.cpp
// owns it and hands it down. Tests and fuzzers put a wrapper of their own
// around it (tests/support/test_env.h) that fails chosen writes, counts,
// and watches every change for power cuts.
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

constexpr std::chrono::milliseconds DEFAULT_LOCK_WAIT{10000};

class FileEnv;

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

// What a byte-0 lock is held for, for an env that checks the rules around
// it. An area's lock (of its .sqd) is held briefly, and nothing is synced
// under it, as every other program that uses the area waits meanwhile; but
// settling holds the areas of what a killed run left in flight from its
// decisions to the sync of its marks. A reply file's lock is held for the
// whole export.
enum class LockKind { area, area_settling, reply_file };

// An open file: a handle that forwards each call to the env it was opened
// with, which must outlive it.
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

  // Opens path through env. A missing file (or directory) gives not_found;
  // an existing file with create_exclusive gives io_error and sets *exists
  // when given; something other than a regular file gives invalid_argument.
  static Status open(const std::string& path, Mode mode, File* out, bool* exists, FileEnv* env);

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
  // FlushFileBuffers on Windows) before this returns.
  Status sync();

  // Exclusive lock on byte 0, length 1 (a POSIX write lock, or a Windows
  // range lock), waiting up to the env's lock wait; kind says what it guards.
  Status lock_first_byte(LockKind kind);
  void unlock_first_byte(LockKind kind);

  // Whether path still names this open file (it was not removed or replaced).
  bool still_at(const std::string& path) const;
  Status id(FileId* out) const;

  void close();

 private:
  friend class FileEnv;  // its implementations open and use the handle

  std::intptr_t handle_ = -1;  // a descriptor or a Windows HANDLE; -1 for none
  bool writable_ = false;
  std::string path_;
  FileEnv* env_ = nullptr;
  uint64_t changes_ = 0;
  std::optional<uint64_t> size_at_open_;
};

// What the file layer does, for File and for the calls on names below. An
// implementation makes each call as the system would, and may wrap another
// (tests/support/test_env.h); the checks every call makes (a write to a file
// opened read-only, too many parts, the bounded wait for a lock) are File's.
class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // How long a byte-0 lock (and on Windows any range lock in the way of a
  // read or write) is waited for.
  std::chrono::milliseconds lock_wait = DEFAULT_LOCK_WAIT;
  // The folder the commands work in: every relative path given to the env
  // (Tobrane.Cfg, MESSAGES.DAT, the reply files and their journals, the
  // area paths of the configuration) is taken inside it. Empty: the
  // process's current directory, as for the program.
  std::string folder;

  // path as the system is given it: inside folder unless it is absolute.
  std::string resolve(const std::string& path) const;

  // Opens path into *out, as File::open tells.
  virtual Status open(const std::string& path, File::Mode mode, File* out, bool* exists) = 0;
  // Reads once, up to size bytes (*got 0 at the end of the file).
  virtual Status read(File& file, uint64_t offset, void* buffer, std::size_t size, std::size_t* got) = 0;
  // Writes every byte of the parts, at most File::MAX_PARTS, at offset.
  virtual Status write(File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) = 0;
  // Sets the end of the file at size.
  virtual Status set_end(File& file, uint64_t size) = 0;
  virtual Status size(File& file, uint64_t* size) = 0;
  virtual Status sync(File& file) = 0;
  // Tries the byte-0 lock once: *taken false when another holds it.
  virtual Status try_lock(File& file, LockKind kind, bool* taken) = 0;
  virtual void unlock(File& file, LockKind kind) = 0;
  virtual Status id(const File& file, FileId* out) = 0;
  virtual bool still_at(const File& file, const std::string& path) = 0;

  // The calls on names, as the free functions below tell.
  virtual Status open_read_stream(const std::string& path, StreamPtr* out, uint64_t* size) = 0;
  virtual Status list_folder(const std::string& folder, std::vector<std::string>* names) = 0;
  virtual Status sync_folder_of(const std::string& path) = 0;
  virtual Status rename_no_replace(const std::string& from, const std::string& to, bool* exists) = 0;
  virtual void remove_file(const std::string& path) = 0;

 protected:
  // For implementations: the handle of an open file, a file made open with
  // a handle of the system's, and the handle taken back out of it (so that
  // the file no longer closes it).
  static std::intptr_t handle_of(const File& file) { return file.handle_; }
  void adopt(File* out, std::intptr_t handle, bool writable, const std::string& path,
             std::optional<uint64_t> size_at_open);
  static std::intptr_t release(File& file);
};

// The real file system and nothing else: each call one system call or a few,
// on paths resolved against the env's folder.
class SystemEnv : public FileEnv {
 public:
  Status open(const std::string& path, File::Mode mode, File* out, bool* exists) override;
  Status read(File& file, uint64_t offset, void* buffer, std::size_t size, std::size_t* got) override;
  Status write(File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) override;
  Status set_end(File& file, uint64_t size) override;
  Status size(File& file, uint64_t* size) override;
  Status sync(File& file) override;
  Status try_lock(File& file, LockKind kind, bool* taken) override;
  void unlock(File& file, LockKind kind) override;
  Status id(const File& file, FileId* out) override;
  bool still_at(const File& file, const std::string& path) override;
  Status open_read_stream(const std::string& path, StreamPtr* out, uint64_t* size) override;
  Status list_folder(const std::string& folder, std::vector<std::string>* names) override;
  Status sync_folder_of(const std::string& path) override;
  Status rename_no_replace(const std::string& from, const std::string& to, bool* exists) override;
  void remove_file(const std::string& path) override;

 private:
  // Hands the open file over to a binary C stream, which closes it; the
  // system's part of open_read_stream.
  static Status into_stream(File& file, StreamPtr* out);
};

// Opens a regular file for reading as a binary C stream, through the same
// checks as File::open, and tells its size when size is given: for the text
// readers above the engine (the configuration, the packet).
Status open_read_stream(const std::string& path, StreamPtr* out, uint64_t* size, FileEnv* env);

// Standard output and error carry their bytes unchanged (no line-end
// translation on Windows); called once at start-up.
void use_binary_console();

// Removes a file; used only to undo a creation of our own.
void remove_file(const std::string& path, FileEnv* env);

// The names of the entries of folder (without "." and ".."), in no order.
Status list_folder(const std::string& folder, std::vector<std::string>* names, FileEnv* env);

// Makes the names in the folder of path (a file newly made there) reach the
// disk, so that the file is still found after a power cut; a no-op where the
// system keeps names safe by itself (Windows).
Status sync_folder_of(const std::string& path, FileEnv* env);

// Moves from to the name to, unless to exists: then nothing moves and the
// result is io_error with *exists set when given. Never replaces a file.
Status rename_no_replace(const std::string& from, const std::string& to, bool* exists, FileEnv* env);

// Creates a new, empty file in which to build what is then moved into place:
// path followed by "." + this process's id + ".tmp", so in the same folder.
// A file of that name can only be left by a killed process that had the same
// id, and is replaced.
Status create_temporary(const std::string& path, File* out, FileEnv* env);

}  // namespace tobrane
