// The file layer's system calls on Windows, the SystemEnv of Windows (the
// checks around them are File's, in file.cpp): one HANDLE per file, opened with read, write and
// delete sharing so that other Squish programs can use the area at the same
// time; positioned reads and writes through OVERLAPPED offsets; LockFileEx on
// byte 0. Windows range locks are mandatory: a read or write that meets
// another process's lock fails at once, so it waits and tries again, bounded
// like the byte-0 lock itself.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "file/file.h"
#include "file/file_internal.h"

namespace tobrane {

using file_internal::write_error;

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t GATHER_LIMIT = 64 * 1024;  // parts up to this size go out in one call
constexpr DWORD MAX_CALL = 1u << 30;             // bytes per ReadFile or WriteFile

HANDLE win_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Paths in Tobrane.Cfg are text of the system's code page, as for any
// program that takes them from a file; both \ and / separate folders.
std::wstring wide(const std::string& path) {
  if (path.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), result.data(), length);
  return result;
}

std::string reason(DWORD error) {
  char text[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) --length;
  return length > 0 ? std::string(text, length) : "Windows error " + std::to_string(error);
}

Status os_error(const std::string& what, const std::string& path, DWORD error) {
  return file_internal::os_error(what, path, reason(error));
}

Status failed_write(const std::string& path, DWORD error) {
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return write_error(path, ENOSPC);
  if (error == ERROR_FILE_TOO_LARGE) return write_error(path, EFBIG);
  return os_error("cannot write", path, error);
}

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(offset);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return place;
}

// Another process's range lock in the way: true while the bounded wait lasts.
bool wait_for_lock(DWORD error, std::optional<file_internal::BoundedWait>* wait, std::chrono::milliseconds limit) {
  if (error != ERROR_LOCK_VIOLATION) return false;
  if (!*wait) wait->emplace(limit);
  return (*wait)->pause();
}

Status write_all(HANDLE handle, const std::string& path, std::chrono::milliseconds limit, uint64_t offset,
                 const uint8_t* data, std::size_t size) {
  std::optional<file_internal::BoundedWait> wait;
  while (size > 0) {
    OVERLAPPED place = at(offset);
    DWORD done = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(std::min<std::size_t>(size, MAX_CALL)), &done, &place)) {
      const DWORD error = GetLastError();
      if (wait_for_lock(error, &wait, limit)) continue;
      if (error == ERROR_LOCK_VIOLATION) return file_internal::busy_error(path);
      return failed_write(path, error);
    }
    if (done == 0) return write_error(path, ENOSPC);
    data += done;
    offset += done;
    size -= done;
  }
  return Status::success();
}

}  // namespace

void File::close() {
  if (handle_ != -1) CloseHandle(win_handle(handle_));
  handle_ = -1;
  size_at_open_.reset();
}

// The one place every file is opened. Opening a pipe or a device does not
// wait, and nothing that is not a file on a disk is kept.
Status SystemEnv::open(const std::string& path, File::Mode mode, File* out, bool* exists) {
  using Mode = File::Mode;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case Mode::read_only: access = GENERIC_READ; break;
    case Mode::read_write: break;
    case Mode::create_exclusive: disposition = CREATE_NEW; break;
    case Mode::create_or_open_no_follow:
      disposition = OPEN_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;  // the link itself, to refuse it below
      break;
  }
  if (exists != nullptr) *exists = false;
  const std::wstring name = wide(resolve(path));
  const HANDLE handle = CreateFileW(name.c_str(), access, SHARE_ALL, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && exists != nullptr) *exists = true;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return Status(StatusCode::not_found, "no file " + path);
    }
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Status(StatusCode::invalid_argument, path + " is not a regular file");
    }
    return os_error("cannot open", path, error);
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return Status(StatusCode::invalid_argument, path + " is not a regular file");
  }
  if (mode == Mode::create_or_open_no_follow) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      CloseHandle(handle);
      return Status(StatusCode::invalid_argument, path + " is a symbolic link");
    }
  }
  adopt(out, reinterpret_cast<std::intptr_t>(handle), mode != Mode::read_only, path, std::nullopt);
  return Status::success();
}

Status SystemEnv::into_stream(File& file, StreamPtr* out) {
  const int fd = _open_osfhandle(handle_of(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) return file_internal::os_error("cannot open", file.path(), "no descriptor for the handle");
  release(file);  // the descriptor owns the handle now
  std::FILE* stream = _fdopen(fd, "rb");
  if (stream == nullptr) {
    _close(fd);
    return file_internal::os_error("cannot open", file.path(), "no stream for the descriptor");
  }
  out->reset(stream);
  return Status::success();
}

Status SystemEnv::read(File& file, uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
  std::optional<file_internal::BoundedWait> wait;
  for (;;) {
    OVERLAPPED place = at(offset);
    DWORD n = 0;
    if (ReadFile(win_handle(handle_of(file)), buffer, static_cast<DWORD>(std::min<std::size_t>(size, MAX_CALL)), &n, &place)) {
      *got = n;
      return Status::success();
    }
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      *got = 0;
      return Status::success();
    }
    // Another program holds a lock on these bytes (its byte-0 lock during a
    // change of the base header): wait for it as for the lock itself.
    if (wait_for_lock(error, &wait, file.env()->lock_wait)) continue;
    if (error == ERROR_LOCK_VIOLATION) return file_internal::busy_error(file.path());
    return os_error("cannot read", file.path(), error);
  }
}

Status SystemEnv::write(File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) {
  const HANDLE handle = win_handle(handle_of(file));
  const std::chrono::milliseconds limit = file.env()->lock_wait;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += parts[i].size;
  // Windows has no gathering write for ordinary buffers: small parts are
  // joined and go out in one call, large ones one after the other.
  if (count > 1 && total <= GATHER_LIMIT) {
    std::vector<uint8_t> joined;
    joined.reserve(total);
    for (std::size_t i = 0; i < count; ++i) {
      const auto* start = static_cast<const uint8_t*>(parts[i].data);
      joined.insert(joined.end(), start, start + parts[i].size);
    }
    return write_all(handle, file.path(), limit, offset, joined.data(), joined.size());
  }
  for (std::size_t i = 0; i < count; ++i) {
    Status status =
        write_all(handle, file.path(), limit, offset, static_cast<const uint8_t*>(parts[i].data), parts[i].size);
    if (!status.ok()) return status;
    offset += parts[i].size;
  }
  return Status::success();
}

Status SystemEnv::size(File& file, uint64_t* size) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(win_handle(handle_of(file)), &length)) return os_error("cannot stat", file.path(), GetLastError());
  *size = static_cast<uint64_t>(length.QuadPart);
  return Status::success();
}

Status SystemEnv::set_end(File& file, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  std::optional<file_internal::BoundedWait> wait;
  while (!SetFileInformationByHandle(win_handle(handle_of(file)), FileEndOfFileInfo, &end, sizeof end)) {
    const DWORD failure = GetLastError();
    if (wait_for_lock(failure, &wait, file.env()->lock_wait)) continue;
    if (failure == ERROR_LOCK_VIOLATION) return file_internal::busy_error(file.path());
    return failed_write(file.path(), failure);
  }
  return Status::success();
}

Status SystemEnv::sync(File& file) {
  if (!FlushFileBuffers(win_handle(handle_of(file)))) return os_error("cannot sync", file.path(), GetLastError());
  return Status::success();
}

Status SystemEnv::try_lock(File& file, LockKind, bool* taken) {
  OVERLAPPED place = at(0);
  *taken = LockFileEx(win_handle(handle_of(file)), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place);
  if (*taken) return Status::success();
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return Status::success();
  return os_error("cannot lock", file.path(), error);
}

void SystemEnv::unlock(File& file, LockKind) {
  OVERLAPPED place = at(0);
  UnlockFileEx(win_handle(handle_of(file)), 0, 1, 0, &place);
}

bool SystemEnv::still_at(const File& file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION mine;
  BY_HANDLE_FILE_INFORMATION named;
  if (!GetFileInformationByHandle(win_handle(handle_of(file)), &mine)) return false;
  const HANDLE other =
      CreateFileW(wide(resolve(path)).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool got = GetFileInformationByHandle(other, &named);
  CloseHandle(other);
  return got && mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == named.nFileIndexHigh && mine.nFileIndexLow == named.nFileIndexLow;
}

Status SystemEnv::id(const File& file, FileId* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(win_handle(handle_of(file)), &info)) {
    return os_error("cannot stat", file.path(), GetLastError());
  }
  *out = FileId{info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
  return Status::success();
}

Status SystemEnv::list_folder(const std::string& path, std::vector<std::string>* names) {
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW(wide(resolve(path) + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return os_error("cannot open", path, GetLastError());
  names->clear();
  do {
    const int length = WideCharToMultiByte(CP_ACP, 0, found.cFileName, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) continue;
    std::string name(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, found.cFileName, -1, name.data(), length, nullptr, nullptr);
    if (name != "." && name != "..") names->push_back(name);
  } while (FindNextFileW(find, &found));
  const DWORD error = GetLastError();
  FindClose(find);
  return error == ERROR_NO_MORE_FILES ? Status::success() : os_error("cannot read", path, error);
}

// The C library would write every "\n" to the console as "\r\n".
void use_binary_console() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void SystemEnv::remove_file(const std::string& path) { DeleteFileW(wide(resolve(path)).c_str()); }

// NTFS keeps a new name with its file once the file's own data is flushed.
Status SystemEnv::sync_folder_of(const std::string&) { return Status::success(); }

// Without MOVEFILE_REPLACE_EXISTING an existing target stops the move.
Status SystemEnv::rename_no_replace(const std::string& from, const std::string& to, bool* exists) {
  if (MoveFileExW(wide(resolve(from)).c_str(), wide(resolve(to)).c_str(), 0)) return Status::success();
  const DWORD error = GetLastError();
  if ((error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) && exists != nullptr) *exists = true;
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return Status(StatusCode::not_found, "no file " + from);
  }
  return os_error("cannot rename " + from + " to", to, error);
}

namespace file_internal {

bool is_absolute(const std::string& path) {
  return !path.empty() && (path[0] == '/' || path[0] == '\\' || (path.size() >= 2 && path[1] == ':'));
}

uint64_t process_id() { return GetCurrentProcessId(); }

}  // namespace file_internal

}  // namespace tobrane
