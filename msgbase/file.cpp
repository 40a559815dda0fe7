#include "msgbase/file.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace tobrane {

namespace {

struct FaultState {
  FaultPlan plan;
  uint64_t writes = 0;
  uint64_t reads = 0;
};

std::optional<FaultState> g_faults;
std::chrono::milliseconds g_lock_wait = DEFAULT_LOCK_WAIT;

// Counts one write and tells whether the installed plan makes it fail.
bool next_write_fails(int* error) {
  if (!g_faults) return false;
  const uint64_t number = ++g_faults->writes;
  const FaultPlan& plan = g_faults->plan;
  if (plan.fail_write == 0) return false;
  if (number == plan.fail_write || (plan.fail_later_writes && number > plan.fail_write)) {
    *error = plan.write_error;
    return true;
  }
  return false;
}

// A torn write for the fault hook: the first bytes of the run, then nothing.
void write_torn_prefix(int fd, uint64_t offset, const iovec* vec, std::size_t count, std::size_t bytes) {
  std::vector<uint8_t> prefix;
  for (std::size_t i = 0; i < count && prefix.size() < bytes; ++i) {
    const auto* start = static_cast<const uint8_t*>(vec[i].iov_base);
    prefix.insert(prefix.end(), start, start + std::min(vec[i].iov_len, bytes - prefix.size()));
  }
  // Whatever this write gives, the caller gets the planned failure.
  if (!prefix.empty() && ::pwrite(fd, prefix.data(), prefix.size(), static_cast<off_t>(offset)) < 0) return;
}

Status os_error(const std::string& what, const std::string& path, int error) {
  return Status(StatusCode::io_error, what + " " + path + ": " + std::strerror(error));
}

Status write_error(const std::string& path, int error) {
  if (error == EBADF) return Status(StatusCode::read_only, "cannot write " + path + ": opened read-only");
  if (error == EFBIG) return Status(StatusCode::too_large, "cannot write " + path + ": file too large");
  return os_error("cannot write", path, error);
}

}  // namespace

FaultInjector::FaultInjector(const FaultPlan& plan) { g_faults.emplace(FaultState{plan, 0, 0}); }
FaultInjector::~FaultInjector() { g_faults.reset(); }
uint64_t FaultInjector::writes() const { return g_faults->writes; }
uint64_t FaultInjector::reads() const { return g_faults->reads; }

LockWaitOverride::LockWaitOverride(std::chrono::milliseconds wait) : previous_(g_lock_wait) { g_lock_wait = wait; }
LockWaitOverride::~LockWaitOverride() { g_lock_wait = previous_; }

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(other.fd_), writable_(other.writable_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    writable_ = other.writable_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The one place every file is opened. The open itself does not wait (a FIFO
// with no other end would hold it for ever), and nothing that is not a
// regular file is kept, so a device or a FIFO is never read.
Status File::open(const std::string& path, Mode mode, File* out, bool* exists) {
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case Mode::read_only: flags |= O_RDONLY; break;
    case Mode::read_write: flags |= O_RDWR; break;
    case Mode::create_exclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case Mode::create_or_open_no_follow: flags |= O_RDWR | O_CREAT | O_NOFOLLOW; break;
  }
  if (exists != nullptr) *exists = false;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST && exists != nullptr) *exists = true;
    if (error == ENOENT) return Status(StatusCode::not_found, "no file " + path);
    if (error == ELOOP && mode == Mode::create_or_open_no_follow) {
      return Status(StatusCode::invalid_argument, path + " is a symbolic link");
    }
    return os_error("cannot open", path, error);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status(StatusCode::invalid_argument, path + " is not a regular file");
  }
  // Reads and writes of a regular file wait as usual.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return os_error("cannot open", path, error);
  }
  out->close();
  out->fd_ = fd;
  out->writable_ = mode != Mode::read_only;
  out->path_ = path;
  return Status::success();
}

Status open_read_stream(const std::string& path, StreamPtr* out, uint64_t* size) {
  File file;
  Status status = File::open(path, File::Mode::read_only, &file);
  if (!status.ok()) return status;
  uint64_t file_size = 0;
  status = file.size(&file_size);
  if (!status.ok()) return status;
  std::FILE* stream = ::fdopen(file.fd_, "rb");
  if (stream == nullptr) return os_error("cannot open", path, errno);
  file.fd_ = -1;  // the stream owns the descriptor now
  out->reset(stream);
  if (size != nullptr) *size = file_size;
  return Status::success();
}

Status File::read_at(uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  if (g_faults) {
    const uint64_t number = ++g_faults->reads;
    if (number == g_faults->plan.fail_read) return os_error("cannot read", path_, EIO);
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (*got < size) {
    std::size_t ask = size - *got;
    if (g_faults && g_faults->plan.short_reads) ask = std::max<std::size_t>(1, ask / 2);
    const ssize_t n = ::pread(fd_, bytes + *got, ask, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot read", path_, errno);
    }
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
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
  if (!writable_) return write_error(path_, EBADF);
  std::array<iovec, MAX_PARTS> vec;
  if (count > vec.size()) return Status(StatusCode::invalid_argument, "too many parts for one write");
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].size > 0) vec[used++] = iovec{const_cast<void*>(parts[i].data), parts[i].size};
  }
  int error = 0;
  if (next_write_fails(&error)) {
    write_torn_prefix(fd_, offset, vec.data(), used, g_faults->plan.torn_bytes);
    return write_error(path_, error);
  }
  std::size_t first = 0;
  while (first < used) {
    const ssize_t n = ::pwritev(fd_, vec.data() + first, static_cast<int>(used - first), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_error(path_, errno);
    }
    if (n == 0) return write_error(path_, ENOSPC);
    // A short write: skip what went out and write the rest.
    auto done = static_cast<std::size_t>(n);
    offset += done;
    while (first < used && done >= vec[first].iov_len) {
      done -= vec[first].iov_len;
      ++first;
    }
    if (done > 0) {
      vec[first].iov_base = static_cast<uint8_t*>(vec[first].iov_base) + done;
      vec[first].iov_len -= done;
    }
  }
  return Status::success();
}

Status File::size(uint64_t* size) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return os_error("cannot stat", path_, errno);
  *size = static_cast<uint64_t>(st.st_size);
  return Status::success();
}

Status File::truncate(uint64_t size) {
  if (!writable_) return write_error(path_, EBADF);
  int error = 0;
  if (next_write_fails(&error)) return write_error(path_, error);
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return write_error(path_, errno);
  }
  return Status::success();
}

Status File::lock_first_byte() {
  if (!writable_) return Status(StatusCode::read_only, "cannot lock " + path_ + ": opened read-only");
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  const auto deadline = std::chrono::steady_clock::now() + g_lock_wait;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (::fcntl(fd_, F_SETLK, &lock) == 0) return Status::success();
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EACCES && error != EAGAIN) return os_error("cannot lock", path_, error);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status(StatusCode::busy, path_ + " stayed locked by another process");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

void File::unlock_first_byte() {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  ::fcntl(fd_, F_SETLK, &lock);
}

bool File::still_at(const std::string& path) const {
  struct stat mine;
  struct stat named;
  if (fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

Status rename_no_replace(const std::string& from, const std::string& to, bool* exists) {
  if (exists != nullptr) *exists = false;
  int planned = 0;
  if (next_write_fails(&planned)) return os_error("cannot rename " + from + " to", to, planned);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Status::success();
  int error = errno;
  // A file system without the no-replace rename: a hard link is never made
  // over an existing name either.
  if (error == EINVAL || error == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return Status::success();
    }
    error = errno;
  }
  if (error == EEXIST && exists != nullptr) *exists = true;
  if (error == ENOENT) return Status(StatusCode::not_found, "no file " + from);
  return os_error("cannot rename " + from + " to", to, error);
}

Status create_temporary(const std::string& path, File* out) {
  const std::string name = path + "." + std::to_string(::getpid()) + ".tmp";
  bool exists = false;
  Status status = File::open(name, File::Mode::create_exclusive, out, &exists);
  if (exists) {
    ::unlink(name.c_str());
    status = File::open(name, File::Mode::create_exclusive, out);
  }
  return status;
}

}  // namespace tobrane
