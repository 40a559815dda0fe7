/*
 * Puts planned failures, a change watch and a lock rule in front of the real file system calls. A
 * write, size change or rename first passes the fault plan, then asks the watch, then reaches
 * SystemEnv, and the watch is told only if that succeeded. Reads meet the fault plan alone, while
 * opens, removals and syncs meet no plan. Locking keeps a list of held area locks, which both
 * kinds of sync consult before anything else.
 */
#include "tests/support/test_env.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tobrane {

namespace {

// The errno value comes in as an argument, so planned errors read just like the system's.
Status io_error(const std::string& what, const std::string& path, int error) {
  return Status(StatusCode::io_error, what + " " + path + ": " + std::strerror(error));
}

// A failed write with its errno value, as the system's would read.
Status failed_write(const std::string& path, int error) {
  // A file size limit gets its own status code, apart from the general io_error that a full disk
  // gives.
  if (error == EFBIG) return Status(StatusCode::too_large, "cannot write " + path + ": file too large");
  return io_error("cannot write", path, error);
}

// The error of a change the watch stopped: the power is gone.
Status stopped(const std::string& what, const std::string& path) { return io_error(what, path, EIO); }

// The first bytes of a run of parts, for a torn write.
std::vector<uint8_t> prefix_of(const ConstBuffer* parts, std::size_t count, std::size_t bytes) {
  std::vector<uint8_t> prefix;
  // Parts are taken whole until the limit falls inside one: with parts of 4 and 10 bytes and a
  // limit of 6, all of the first and 2 bytes of the second.
  for (std::size_t i = 0; i < count && prefix.size() < bytes; ++i) {
    const auto* start = static_cast<const uint8_t*>(parts[i].data);
    prefix.insert(prefix.end(), start, start + std::min(parts[i].size, bytes - prefix.size()));
  }
  return prefix;
}

}  // namespace

bool TestEnv::read_fails() {
  if (!faults) return false;
  // The count is raised before the comparison, so it starts at 1 and a fail_read of 0 never
  // matches.
  return ++reads == faults->fail_read;
}

// Counts the call even when the plan fails no write, so that a test can first learn how many there
// are. The two results are set only when it returns true.
bool TestEnv::write_fails(int* error, std::size_t* torn_bytes) {
  if (!faults) return false;
  const uint64_t number = ++writes;
  const FaultPlan& plan = *faults;
  if (plan.fail_write == 0) return false;
  // With fail_write 3, the third write fails and the fourth goes through; with fail_later_writes,
  // the fourth and all later ones fail too.
  if (number == plan.fail_write || (plan.fail_later_writes && number > plan.fail_write)) {
    *error = plan.write_error;
    *torn_bytes = plan.torn_bytes;
    return true;
  }
  return false;
}

Status TestEnv::open(const std::string& path, File::Mode mode, File* out, bool* exists) {
  const bool may_create = mode == File::Mode::create_exclusive || mode == File::Mode::create_or_open_no_follow;
  // Asked before the open, since the open itself may create the file. Modes that cannot create are
  // not asked about.
  if (watch != nullptr && may_create && !watch->allow(FileWatch::Change::create)) return stopped("cannot open", path);
  Status status = SystemEnv::open(path, mode, out, exists);
  if (watch != nullptr && status.ok()) watch->opened(*out, may_create);
  return status;
}

Status TestEnv::read(File& file, uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
  if (read_fails()) return io_error("cannot read", file.path(), EIO);
  // A request for 7 bytes becomes 3, while a request for 1 stays 1, so that a caller reading on in
  // a loop still advances.
  if (faults && faults->short_reads) size = std::max<std::size_t>(1, size / 2);
  return SystemEnv::read(file, offset, buffer, size, got);
}

Status TestEnv::write(File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) {
  int error = 0;
  std::size_t torn = 0;
  if (write_fails(&error, &torn)) {
    // Whatever the torn part gives, the caller gets the planned failure.
    const std::vector<uint8_t> prefix = prefix_of(parts, count, torn);
    const ConstBuffer part{prefix.data(), prefix.size()};
    if (!prefix.empty()) SystemEnv::write(file, offset, &part, 1);
    return failed_write(file.path(), error);
  }
  if (watch == nullptr) return SystemEnv::write(file, offset, parts, count);
  if (!watch->allow(FileWatch::Change::write)) return stopped("cannot write", file.path());
  Status status = SystemEnv::write(file, offset, parts, count);
  if (status.ok()) watch->wrote(file, offset, parts, count);
  return status;
}

Status TestEnv::set_end(File& file, uint64_t size) {
  int error = 0;
  std::size_t torn = 0;
  // A size change has no bytes to tear, so torn is ignored and the file keeps its size.
  if (write_fails(&error, &torn)) return failed_write(file.path(), error);
  if (watch == nullptr) return SystemEnv::set_end(file, size);
  if (!watch->allow(FileWatch::Change::truncate)) return stopped("cannot write", file.path());
  Status status = SystemEnv::set_end(file, size);
  if (status.ok()) watch->truncated(file, size);
  return status;
}

void TestEnv::check_no_area_lock(const std::string& what) {
  if (area_locks_held_ == 0) return;
  std::string held;
  // The count can exceed the array's 8 places, so only the listed files are named.
  for (std::size_t i = 0; i < std::min(area_locks_held_, area_locks_.size()); ++i) {
    held += (held.empty() ? "" : ", ") + area_locks_[i]->path();
  }
  const std::string text = "a sync of " + what + " under the area lock of " + held;
  if (broken_rule != nullptr) {
    broken_rule(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
  }
}

Status TestEnv::try_lock(File& file, LockKind kind, bool* taken) {
  Status status = SystemEnv::try_lock(file, kind, taken);
  // A lock that was refused, or one of another kind, does not count.
  if (status.ok() && *taken && kind == LockKind::area) {
    // Beyond 8 locks only the count grows, which is enough for the rule to hold.
    if (area_locks_held_ < area_locks_.size()) area_locks_[area_locks_held_] = &file;
    ++area_locks_held_;
  }
  return status;
}

void TestEnv::unlock(File& file, LockKind kind) {
  if (kind == LockKind::area && area_locks_held_ > 0) {
    const std::size_t listed = std::min(area_locks_held_, area_locks_.size());
    const auto end = area_locks_.begin() + static_cast<std::ptrdiff_t>(listed);
    // Its place taken by the last listed; one held beyond the list is lost
    // from the names only.
    const auto found = std::find(area_locks_.begin(), end, &file);
    // Order does not matter in the list: releasing A from A, B, C leaves C, B and a count of 2.
    if (found != end) *found = *(end - 1);
    --area_locks_held_;
  }
  SystemEnv::unlock(file, kind);
}

Status TestEnv::sync(File& file) {
  check_no_area_lock(file.path());
  if (watch == nullptr) return SystemEnv::sync(file);
  if (!watch->allow(FileWatch::Change::sync)) return stopped("cannot sync", file.path());
  // The watch's record stands in for the disk, so success is returned without a system sync.
  watch->synced(file);
  return Status::success();
}

Status TestEnv::sync_folder_of(const std::string& path) {
  check_no_area_lock("the folder of " + path);
  if (watch == nullptr) return SystemEnv::sync_folder_of(path);
  if (!watch->allow(FileWatch::Change::sync_folder)) return stopped("cannot sync the folder of", path);
  watch->folder_synced(path);
  return Status::success();
}

Status TestEnv::rename_no_replace(const std::string& from, const std::string& to, bool* exists) {
  int planned = 0;
  std::size_t torn = 0;
  // A planned failure returns before the watch is asked, and neither name is touched.
  if (write_fails(&planned, &torn)) return io_error("cannot rename " + from + " to", to, planned);
  if (watch != nullptr && !watch->allow(FileWatch::Change::rename)) return stopped("cannot rename " + from + " to", to);
  Status status = SystemEnv::rename_no_replace(from, to, exists);
  if (watch != nullptr && status.ok()) watch->renamed(from, to);
  return status;
}

void TestEnv::remove_file(const std::string& path) {
  // There is no status to return, so a refused removal just leaves the file in place.
  if (watch != nullptr && !watch->allow(FileWatch::Change::remove)) return;
  SystemEnv::remove_file(path);
  if (watch != nullptr) watch->removed(path);
}

}  // namespace tobrane
