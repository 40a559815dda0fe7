// The file layer's shared part: the checks every call makes, the fault plan
// of a test counted and applied, its watch told of each change, the bounded
// wait for the byte-0 lock, and the temporary names of new files. The system calls themselves are in
// file_posix.cpp and file_windows.cpp.
#include "file/file.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "file/file_internal.h"

namespace tobrane {

namespace {

// Counts one read; true when the env's plan makes it fail with EIO.
bool read_fails(FileEnv* env) {
  if (env == nullptr || !env->faults) return false;
  return ++env->reads == env->faults->fail_read;
}

// How much of ask one read may take: all of it, or half under short_reads.
std::size_t read_piece(const FileEnv* env, std::size_t ask) {
  if (env != nullptr && env->faults && env->faults->short_reads) return std::max<std::size_t>(1, ask / 2);
  return ask;
}

// Counts one write; true when the env's plan makes it fail, with its errno
// value and the bytes that the failing write still writes first (a torn write).
bool write_fails(FileEnv* env, int* error, std::size_t* torn_bytes) {
  if (env == nullptr || !env->faults) return false;
  const uint64_t number = ++env->writes;
  const FaultPlan& plan = *env->faults;
  if (plan.fail_write == 0) return false;
  if (number == plan.fail_write || (plan.fail_later_writes && number > plan.fail_write)) {
    *error = plan.write_error;
    *torn_bytes = plan.torn_bytes;
    return true;
  }
  return false;
}

// The env's watch, or none: the program's runs have none.
FileWatch* watch_of(const FileEnv* env) { return env != nullptr ? env->watch : nullptr; }

// The error of a change the watch stopped: the power is gone.
Status stopped(const std::string& what, const std::string& path) {
  return file_internal::os_error(what, path, std::strerror(EIO));
}

// The first bytes of a run of parts, for a torn write.
std::vector<uint8_t> prefix_of(const ConstBuffer* parts, std::size_t count, std::size_t bytes) {
  std::vector<uint8_t> prefix;
  for (std::size_t i = 0; i < count && prefix.size() < bytes; ++i) {
    const auto* start = static_cast<const uint8_t*>(parts[i].data);
    prefix.insert(prefix.end(), start, start + std::min(parts[i].size, bytes - prefix.size()));
  }
  return prefix;
}

}  // namespace

namespace file_internal {

BoundedWait::BoundedWait(const FileEnv* env)
    : deadline_(std::chrono::steady_clock::now() + (env != nullptr ? env->lock_wait : DEFAULT_LOCK_WAIT)) {}

bool BoundedWait::pause() {
  if (std::chrono::steady_clock::now() >= deadline_) return false;
  std::this_thread::sleep_for(pause_);
  pause_ = std::min(pause_ * 2, std::chrono::microseconds(5000));
  return true;
}

Status os_error(const std::string& what, const std::string& path, const std::string& reason) {
  return Status(StatusCode::io_error, what + " " + path + ": " + reason);
}

Status write_error(const std::string& path, int error) {
  if (error == EBADF) return Status(StatusCode::read_only, "cannot write " + path + ": opened read-only");
  if (error == EFBIG) return Status(StatusCode::too_large, "cannot write " + path + ": file too large");
  return os_error("cannot write", path, std::strerror(error));
}

Status busy_error(const std::string& path) {
  return Status(StatusCode::busy, path + " stayed locked by another process");
}

}  // namespace file_internal

Status File::open(const std::string& path, Mode mode, File* out, bool* exists, FileEnv* env) {
  FileWatch* watch = watch_of(env);
  const bool may_create = mode == Mode::create_exclusive || mode == Mode::create_or_open_no_follow;
  if (watch != nullptr && may_create && !watch->allow(FileWatch::Change::create)) {
    if (exists != nullptr) *exists = false;
    return stopped("cannot open", path);
  }
  Status status = open_handle(path, mode, out, exists, env);
  if (watch != nullptr && status.ok()) watch->opened(*out, may_create);
  return status;
}

File::~File() { close(); }

File::File(File&& other) noexcept
    : handle_(other.handle_),
      writable_(other.writable_),
      path_(std::move(other.path_)),
      env_(other.env_),
      changes_(other.changes_),
      size_at_open_(other.size_at_open_) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    writable_ = other.writable_;
    path_ = std::move(other.path_);
    env_ = other.env_;
    changes_ = other.changes_;
    size_at_open_ = other.size_at_open_;
    other.handle_ = -1;
  }
  return *this;
}

Status File::read_at(uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  if (read_fails(env_)) return file_internal::os_error("cannot read", path_, std::strerror(EIO));
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (*got < size) {
    std::size_t n = 0;
    Status status = read_some(offset + *got, bytes + *got, read_piece(env_, size - *got), &n);
    if (!status.ok()) return status;
    if (n == 0) break;
    *got += n;
  }
  return Status::success();
}

Status File::read_exact(uint64_t offset, void* buffer, std::size_t size) {
  std::size_t got = 0;
  Status status = read_at(offset, buffer, size, &got);
  if (!status.ok()) return status;
  if (got != size) return Status(StatusCode::corrupt, path_ + " ends inside a record at " + std::to_string(offset));
  return Status::success();
}

Status File::write_at(uint64_t offset, const void* data, std::size_t size) {
  const ConstBuffer part{data, size};
  return write_at(offset, &part, 1);
}

Status File::write_at(uint64_t offset, const ConstBuffer* parts, std::size_t count) {
  if (!writable_) return file_internal::write_error(path_, EBADF);
  if (count > MAX_PARTS) return Status(StatusCode::invalid_argument, "too many parts for one write");
  ++changes_;
  int error = 0;
  std::size_t torn = 0;
  if (write_fails(env_, &error, &torn)) {
    // Whatever the torn part gives, the caller gets the planned failure.
    const std::vector<uint8_t> prefix = prefix_of(parts, count, torn);
    const ConstBuffer part{prefix.data(), prefix.size()};
    if (!prefix.empty()) write_parts(offset, &part, 1);
    return file_internal::write_error(path_, error);
  }
  FileWatch* watch = watch_of(env_);
  if (watch == nullptr) return write_parts(offset, parts, count);
  if (!watch->allow(FileWatch::Change::write)) return stopped("cannot write", path_);
  Status status = write_parts(offset, parts, count);
  if (status.ok()) watch->wrote(*this, offset, parts, count);
  return status;
}

Status File::truncate(uint64_t size) {
  if (!writable_) return file_internal::write_error(path_, EBADF);
  ++changes_;
  int error = 0;
  std::size_t torn = 0;
  if (write_fails(env_, &error, &torn)) return file_internal::write_error(path_, error);
  FileWatch* watch = watch_of(env_);
  if (watch == nullptr) return set_end(size);
  if (!watch->allow(FileWatch::Change::truncate)) return stopped("cannot write", path_);
  Status status = set_end(size);
  if (status.ok()) watch->truncated(*this, size);
  return status;
}

Status File::sync() {
  FileWatch* watch = watch_of(env_);
  if (watch == nullptr) return flush();
  if (!watch->allow(FileWatch::Change::sync)) return stopped("cannot sync", path_);
  watch->synced(*this);
  return Status::success();
}

Status File::lock_first_byte() {
  if (!writable_) return Status(StatusCode::read_only, "cannot lock " + path_ + ": opened read-only");
  file_internal::BoundedWait wait(env_);
  for (;;) {
    bool taken = false;
    Status status = try_lock(&taken);
    if (!status.ok() || taken) return status;
    if (!wait.pause()) return file_internal::busy_error(path_);
  }
}

Status open_read_stream(const std::string& path, StreamPtr* out, uint64_t* size) {
  File file;
  Status status = File::open(path, File::Mode::read_only, &file);
  if (!status.ok()) return status;
  uint64_t file_size = 0;
  status = file.size(&file_size);
  if (!status.ok()) return status;
  status = file.into_stream(out);
  if (status.ok() && size != nullptr) *size = file_size;
  return status;
}

Status rename_no_replace(const std::string& from, const std::string& to, bool* exists, FileEnv* env) {
  if (exists != nullptr) *exists = false;
  int planned = 0;
  std::size_t torn = 0;
  if (write_fails(env, &planned, &torn)) {
    return file_internal::os_error("cannot rename " + from + " to", to, std::strerror(planned));
  }
  FileWatch* watch = watch_of(env);
  if (watch != nullptr && !watch->allow(FileWatch::Change::rename)) return stopped("cannot rename " + from + " to", to);
  bool there = false;
  Status status = file_internal::system_rename(from, to, &there);
  if (there && exists != nullptr) *exists = true;
  if (watch != nullptr && status.ok()) watch->renamed(from, to);
  return status;
}

void remove_file(const std::string& path, FileEnv* env) {
  FileWatch* watch = watch_of(env);
  if (watch != nullptr && !watch->allow(FileWatch::Change::remove)) return;
  file_internal::system_remove(path);
  if (watch != nullptr) watch->removed(path);
}

Status sync_folder_of(const std::string& path, FileEnv* env) {
  FileWatch* watch = watch_of(env);
  if (watch == nullptr) return file_internal::system_sync_folder_of(path);
  if (!watch->allow(FileWatch::Change::sync_folder)) return stopped("cannot sync the folder of", path);
  watch->folder_synced(path);
  return Status::success();
}

// A file of that name can only be left by a killed process that had the same
// id: it is replaced.
Status create_temporary(const std::string& path, File* out, FileEnv* env) {
  const std::string name = path + "." + std::to_string(file_internal::process_id()) + ".tmp";
  bool exists = false;
  Status status = File::open(name, File::Mode::create_exclusive, out, &exists, env);
  if (exists) {
    remove_file(name, env);
    status = File::open(name, File::Mode::create_exclusive, out, nullptr, env);
  }
  return status;
}

}  // namespace tobrane
