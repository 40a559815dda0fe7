// The file layer's shared part: File's checks around each call of its env,
// the bounded wait for the byte-0 lock, and the temporary names of new
// files. The system calls themselves are SystemEnv's, in file_posix.cpp and
// file_windows.cpp.
#include "file/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "file/file_internal.h"

namespace tobrane {

namespace file_internal {

// The deadline is fixed here, on the steady clock, so setting the system's time neither shortens
// nor prolongs the wait.
BoundedWait::BoundedWait(std::chrono::milliseconds wait) : deadline_(std::chrono::steady_clock::now() + wait) {}

bool BoundedWait::pause() {
  // The deadline is tested before the sleep and the sleep is not cut to fit it, so the wait can
  // run past the deadline by a pause.
  if (std::chrono::steady_clock::now() >= deadline_) return false;
  std::this_thread::sleep_for(pause_);
  // Each pause is twice the one before, up to 5 ms: 3000 microseconds are followed by 5000, not
  // 6000.
  pause_ = std::min(pause_ * 2, std::chrono::microseconds(5000));
  return true;
}

Status os_error(const std::string& what, const std::string& path, const std::string& reason) {
  return Status(StatusCode::io_error, what + " " + path + ": " + reason);
}

// Takes an errno value. File's own checks pass EBADF without making a system call, so a handle
// opened read-only gives the same read_only status whether File or the system refuses the write.
Status write_error(const std::string& path, int error) {
  if (error == EBADF) return Status(StatusCode::read_only, "cannot write " + path + ": opened read-only");
  if (error == EFBIG) return Status(StatusCode::too_large, "cannot write " + path + ": file too large");
  return os_error("cannot write", path, std::strerror(error));
}

Status busy_error(const std::string& path) {
  return Status(StatusCode::busy, path + " stayed locked by another process");
}

}  // namespace file_internal

// With folder "work" or "work/", "a.cfg" becomes "work/a.cfg". An empty path stays empty rather
// than turning into the folder itself.
std::string FileEnv::resolve(const std::string& path) const {
  if (folder.empty() || path.empty() || file_internal::is_absolute(path)) return path;
  return folder.back() == '/' ? folder + path : folder + "/" + path;
}

void FileEnv::adopt(File* out, std::intptr_t handle, bool writable, const std::string& path,
                    std::optional<uint64_t> size_at_open) {
  // Whatever out had open is closed first, as its handle is overwritten next and could not be
  // closed afterwards.
  out->close();
  out->handle_ = handle;
  out->writable_ = writable;
  out->path_ = path;
  out->env_ = this;
  out->changes_ = 0;
  out->size_at_open_ = size_at_open;
}

std::intptr_t FileEnv::release(File& file) {
  const std::intptr_t handle = file.handle_;
  // With -1 the file counts as not open; the caller now owns the returned handle and has to close
  // it or pass it on.
  file.handle_ = -1;
  file.size_at_open_.reset();
  return handle;
}

Status File::open(const std::string& path, Mode mode, File* out, bool* exists, FileEnv* env) {
  // Cleared before the env is called, so that a caller such as create_temporary can test it
  // whatever the status is.
  if (exists != nullptr) *exists = false;
  Status status = env->open(path, mode, out, exists);
  // A wrapping env's files forward to the wrapper, whichever env opened them.
  if (status.ok()) out->env_ = env;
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
  // Without this both objects would hold the same handle, and the destructor of other would close
  // it under the new owner.
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Moving a file onto itself must do nothing: close() would otherwise give up the very handle
  // that is to be kept.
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
  auto* bytes = static_cast<uint8_t*>(buffer);
  // One read may return less than asked: if 100 bytes are wanted and 60 come, the next read asks
  // for 40 at offset + 60. Only a read of 0 bytes is taken as the end of the file, which is a
  // success with *got below size. After an error *got still tells how many bytes came before it.
  while (*got < size) {
    std::size_t n = 0;
    Status status = env_->read(*this, offset + *got, bytes + *got, size - *got, &n);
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
  // The offset named is where the record starts, not where the file ends.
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
  // Counted before the call, because a write that fails may already have changed some bytes. The
  // two refusals above come earlier and leave the count alone, as nothing reached the env.
  ++changes_;
  return env_->write(*this, offset, parts, count);
}

Status File::size(uint64_t* size) { return env_->size(*this, size); }

Status File::truncate(uint64_t size) {
  if (!writable_) return file_internal::write_error(path_, EBADF);
  ++changes_;
  return env_->set_end(*this, size);
}

Status File::sync() { return env_->sync(*this); }

Status File::lock_first_byte(LockKind kind) {
  if (!writable_) return Status(StatusCode::read_only, "cannot lock " + path_ + ": opened read-only");
  file_internal::BoundedWait wait(env_->lock_wait);
  // The lock is tried before the first pause, so even a lock_wait of zero makes one attempt. An
  // error from try_lock ends the loop at once; only a lock held elsewhere is waited for.
  for (;;) {
    bool taken = false;
    Status status = env_->try_lock(*this, kind, &taken);
    if (!status.ok() || taken) return status;
    if (!wait.pause()) return file_internal::busy_error(path_);
  }
}

void File::unlock_first_byte(LockKind kind) { env_->unlock(*this, kind); }

bool File::still_at(const std::string& path) const { return env_->still_at(*this, path); }

Status File::id(FileId* out) const { return env_->id(*this, out); }

Status open_read_stream(const std::string& path, StreamPtr* out, uint64_t* size, FileEnv* env) {
  return env->open_read_stream(path, out, size);
}

Status list_folder(const std::string& folder, std::vector<std::string>* names, FileEnv* env) {
  return env->list_folder(folder, names);
}

Status sync_folder_of(const std::string& path, FileEnv* env) { return env->sync_folder_of(path); }

Status rename_no_replace(const std::string& from, const std::string& to, bool* exists, FileEnv* env) {
  if (exists != nullptr) *exists = false;
  return env->rename_no_replace(from, to, exists);
}

void remove_file(const std::string& path, FileEnv* env) { env->remove_file(path); }

// A file of that name can only be left by a killed process that had the same
// id: it is replaced.
Status create_temporary(const std::string& path, File* out, FileEnv* env) {
  // For path "12.REP" and process id 4321 the name is "12.REP.4321.tmp".
  const std::string name = path + "." + std::to_string(file_internal::process_id()) + ".tmp";
  bool exists = false;
  Status status = File::open(name, File::Mode::create_exclusive, out, &exists, env);
  // Only a name already taken leads to a second try; other errors are returned as they are.
  // remove_file reports nothing, so a leftover that could not be removed shows up as the failure
  // of the second open, which is not repeated.
  if (exists) {
    remove_file(name, env);
    status = File::open(name, File::Mode::create_exclusive, out, nullptr, env);
  }
  return status;
}

Status SystemEnv::open_read_stream(const std::string& path, StreamPtr* out, uint64_t* size) {
  File file;
  Status status = File::open(path, File::Mode::read_only, &file, nullptr, this);
  if (!status.ok()) return status;
  uint64_t file_size = 0;
  // The size is asked while file still has its handle, which into_stream hands over to the stream.
  // *size is set only once both steps have succeeded.
  if (!(status = file.size(&file_size)).ok() || !(status = into_stream(file, out)).ok()) return status;
  if (size != nullptr) *size = file_size;
  return Status::success();
}

}  // namespace tobrane
