// The file layer's system calls on POSIX systems: one descriptor per file,
// pread/pwritev, fcntl record locks: the SystemEnv of POSIX systems. The
// checks around them are File's, in file.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "file/file.h"
#include "file/file_internal.h"

namespace tobrane {

// Offsets go to the system as off_t: on a 32-bit system that takes the build's
// 64-bit file offsets (_FILE_OFFSET_BITS=64), or areas and packets past 2 GiB
// could not even be opened.
static_assert(sizeof(off_t) >= sizeof(int64_t), "the file layer needs 64-bit file offsets");

using file_internal::write_error;

namespace {

Status os_error(const std::string& what, const std::string& path, int error) {
  return file_internal::os_error(what, path, std::strerror(error));
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

void File::close() {
  if (handle_ != -1) ::close(fd_of(handle_));
  handle_ = -1;
  size_at_open_.reset();
}

// The one place every file is opened. The open itself does not wait (a FIFO
// with no other end would hold it for ever), and nothing that is not a
// regular file is kept, so a device or a FIFO is never read.
Status SystemEnv::open(const std::string& path, File::Mode mode, File* out, bool* exists) {
  using Mode = File::Mode;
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
    fd = ::open(resolve(path).c_str(), flags, 0666);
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
  // Reads and writes of a regular file wait as usual. The status flags are
  // the ones just opened with (F_SETFL ignores the access mode and creation
  // flags), so they are set without asking for them first.
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return os_error("cannot open", path, error);
  }
  adopt(out, fd, mode != Mode::read_only, path, static_cast<uint64_t>(st.st_size));
  return Status::success();
}

Status SystemEnv::into_stream(File& file, StreamPtr* out) {
  std::FILE* stream = ::fdopen(fd_of(handle_of(file)), "rb");
  if (stream == nullptr) return os_error("cannot open", file.path(), errno);
  release(file);  // the stream owns the descriptor now
  out->reset(stream);
  return Status::success();
}

Status SystemEnv::read(File& file, uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
  for (;;) {
    const ssize_t n = ::pread(fd_of(handle_of(file)), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return Status::success();
    }
    if (errno != EINTR) return os_error("cannot read", file.path(), errno);
  }
}

Status SystemEnv::write(File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) {
  std::array<iovec, File::MAX_PARTS> vec;
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].size > 0) vec[used++] = iovec{const_cast<void*>(parts[i].data), parts[i].size};
  }
  std::size_t first = 0;
  while (first < used) {
    const ssize_t n =
        ::pwritev(fd_of(handle_of(file)), vec.data() + first, static_cast<int>(used - first), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_error(file.path(), errno);
    }
    if (n == 0) return write_error(file.path(), ENOSPC);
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

Status SystemEnv::size(File& file, uint64_t* size) {
  struct stat st;
  if (fstat(fd_of(handle_of(file)), &st) != 0) return os_error("cannot stat", file.path(), errno);
  *size = static_cast<uint64_t>(st.st_size);
  return Status::success();
}

Status SystemEnv::set_end(File& file, uint64_t size) {
  while (::ftruncate(fd_of(handle_of(file)), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return write_error(file.path(), errno);
  }
  return Status::success();
}

Status SystemEnv::sync(File& file) {
  while (::fdatasync(fd_of(handle_of(file))) != 0) {
    if (errno != EINTR) return os_error("cannot sync", file.path(), errno);
  }
  return Status::success();
}

Status SystemEnv::try_lock(File& file, LockKind, bool* taken) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  for (;;) {
    *taken = ::fcntl(fd_of(handle_of(file)), F_SETLK, &lock) == 0;
    if (*taken) return Status::success();
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EACCES || error == EAGAIN) return Status::success();
    return os_error("cannot lock", file.path(), error);
  }
}

void SystemEnv::unlock(File& file, LockKind) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  ::fcntl(fd_of(handle_of(file)), F_SETLK, &lock);
}

bool SystemEnv::still_at(const File& file, const std::string& path) {
  struct stat mine;
  struct stat named;
  if (fstat(fd_of(handle_of(file)), &mine) != 0 || ::stat(resolve(path).c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

Status SystemEnv::id(const File& file, FileId* out) {
  struct stat st;
  if (fstat(fd_of(handle_of(file)), &st) != 0) return os_error("cannot stat", file.path(), errno);
  *out = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return Status::success();
}

Status SystemEnv::list_folder(const std::string& path, std::vector<std::string>* names) {
  DIR* dir = ::opendir(resolve(path).c_str());
  if (dir == nullptr) return os_error("cannot open", path, errno);
  names->clear();
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  return error == 0 ? Status::success() : os_error("cannot read", path, error);
}

void use_binary_console() {}  // POSIX streams never translate line ends

Status SystemEnv::rename_no_replace(const std::string& from, const std::string& to, bool* exists) {
  const std::string source = resolve(from);
  const std::string target = resolve(to);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return Status::success();
  int error = errno;
  // A file system without the no-replace rename: a hard link is never made
  // over an existing name either.
  if (error == EINVAL || error == ENOSYS) {
    if (::link(source.c_str(), target.c_str()) == 0) {
      ::unlink(source.c_str());
      return Status::success();
    }
    error = errno;
  }
  if (error == EEXIST && exists != nullptr) *exists = true;
  if (error == ENOENT) return Status(StatusCode::not_found, "no file " + from);
  return os_error("cannot rename " + from + " to", to, error);
}

void SystemEnv::remove_file(const std::string& path) { ::unlink(resolve(path).c_str()); }

Status SystemEnv::sync_folder_of(const std::string& given) {
  const std::string path = resolve(given);
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("cannot open", parent, errno);
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  return result == 0 ? Status::success() : os_error("cannot sync", parent, error);
}

namespace file_internal {

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

}  // namespace file_internal

}  // namespace tobrane
