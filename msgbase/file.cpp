/*
 * Holds the file layer's process-wide test settings and the File operations that need no system
 * call of their own. An installed fault plan is consulted by read_fails, read_piece and
 * write_fails, which count operations and say when one is to fail or come up short. BoundedWait
 * takes its limit from the lock wait in force when it is built. The File members rest on read_at,
 * write_at, set_end and close, and report failures as Status values worded by the helpers here.
 */
#include "msgbase/file.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "msgbase/file_internal.h"

namespace tobrane {

namespace {

struct FaultState {
  FaultPlan plan;
  uint64_t writes = 0;
  uint64_t reads = 0;
};

// Empty means that no faults are injected. There is one slot for the process: a new FaultInjector
// replaces the plan and its counts, and writes() and reads() need it filled.
std::optional<FaultState> g_faults;
std::chrono::milliseconds g_lock_wait = DEFAULT_LOCK_WAIT;

}  // namespace

namespace file_internal {

bool read_fails() {
  if (!g_faults) return false;
  // Counting starts at 1, so fail_read = 3 fails the third read alone, and 0 matches none.
  return ++g_faults->reads == g_faults->plan.fail_read;
}

std::size_t read_piece(std::size_t ask) {
  // An ask of 7 becomes 3; an ask of 1 stays 1, since half of it would be 0 and the read could not
  // advance.
  if (g_faults && g_faults->plan.short_reads) return std::max<std::size_t>(1, ask / 2);
  return ask;
}

bool write_fails(int* error, std::size_t* torn_bytes) {
  if (!g_faults) return false;
  // Counted before the plan is looked at, so a plan that fails nothing still yields the number of
  // writes.
  const uint64_t number = ++g_faults->writes;
  const FaultPlan& plan = g_faults->plan;
  if (plan.fail_write == 0) return false;
  // With fail_write = 3 the third write fails; fail_later_writes extends that to the fourth and
  // beyond.
  if (number == plan.fail_write || (plan.fail_later_writes && number > plan.fail_write)) {
    *error = plan.write_error;
    *torn_bytes = plan.torn_bytes;
    return true;
  }
  return false;
}

std::vector<uint8_t> prefix_of(const ConstBuffer* parts, std::size_t count, std::size_t bytes) {
  std::vector<uint8_t> prefix;
  for (std::size_t i = 0; i < count && prefix.size() < bytes; ++i) {
    const auto* start = static_cast<const uint8_t*>(parts[i].data);
    // Parts of 4 and 6 bytes with bytes = 7 give the first part whole and 3 bytes of the second.
    prefix.insert(prefix.end(), start, start + std::min(parts[i].size, bytes - prefix.size()));
  }
  return prefix;
}

BoundedWait::BoundedWait() : deadline_(std::chrono::steady_clock::now() + g_lock_wait) {}

bool BoundedWait::pause() {
  // Tested before sleeping, so a wait of zero gives up at once and the last sleep may run past the
  // deadline.
  if (std::chrono::steady_clock::now() >= deadline_) return false;
  std::this_thread::sleep_for(pause_);
  // Pauses go 500, 1000, 2000, 4000, then 5000 microseconds for the rest of the wait.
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

FaultInjector::FaultInjector(const FaultPlan& plan) { g_faults.emplace(FaultState{plan, 0, 0}); }
FaultInjector::~FaultInjector() { g_faults.reset(); }
uint64_t FaultInjector::writes() const { return g_faults->writes; }
uint64_t FaultInjector::reads() const { return g_faults->reads; }

// The old wait is saved before it is overwritten, so nested overrides unwind correctly when
// destroyed in reverse order.
LockWaitOverride::LockWaitOverride(std::chrono::milliseconds wait) : previous_(g_lock_wait) { g_lock_wait = wait; }
LockWaitOverride::~LockWaitOverride() { g_lock_wait = previous_; }

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_), writable_(other.writable_), path_(std::move(other.path_)) {
  // Gives up the source's claim, so its destructor does not close the handle now owned here.
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before it is overwritten, or it would leak; the self-assignment
    // test keeps this from closing the handle being kept.
    close();
    handle_ = other.handle_;
    writable_ = other.writable_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

Status File::read_exact(uint64_t offset, void* buffer, std::size_t size) {
  std::size_t got = 0;
  Status status = read_at(offset, buffer, size, &got);
  if (!status.ok()) return status;
  // A short read without an error means the file ended, which for a fixed-size record is damage,
  // not an I/O failure.
  if (got != size) return Status(StatusCode::corrupt, path_ + " ends inside a record at " + std::to_string(offset));
  return Status::success();
}

Status File::write_at(uint64_t offset, const void* data, std::size_t size) {
  const ConstBuffer part{data, size};
  return write_at(offset, &part, 1);
}

Status File::truncate(uint64_t size) {
  // Refused before write_fails, so it does not count as a write.
  if (!writable_) return file_internal::write_error(path_, EBADF);
  int error = 0;
  std::size_t torn = 0;
  // torn goes unused: an injected failure leaves the length as it was.
  if (file_internal::write_fails(&error, &torn)) return file_internal::write_error(path_, error);
  return set_end(size);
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

}  // namespace tobrane
