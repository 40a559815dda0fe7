// The area's files: open, create (temporary names, then rename), the repair
// of an empty .sqd, the byte-0 lock and the base header read under it.
//
// One descriptor per file for the life of the area, since closing any
// descriptor of a file drops this process's locks on it. A new area's files
// are made under temporary names and moved into place, the .sqd last, never
// over an existing file (place_new_area).
#include "msgbase/area_files.h"

#include "common/little_endian.h"

namespace tobrane::squish {

Status AreaFiles::corrupt(const File& file, const std::string& what) const {
  return Status(StatusCode::corrupt, file.path() + ": " + what);
}

Status AreaFiles::open(const std::string& base_path, OpenMode mode, FileEnv* env) {
  base_path_ = base_path;
  env_ = env;
  return mode == OpenMode::create_if_needed ? create_or_open() : open_existing(true);
}

// Opens both files read-write, or read-only when writing is refused, so that a
// read-only area can still be read and fails its writes.
Status AreaFiles::open_existing(bool try_write) {
  const std::string data_path = base_path_ + ".sqd";
  const std::string index_path = base_path_ + ".sqi";
  Status status;
  if (!data_.is_open()) {
    status = try_write ? File::open(data_path, File::Mode::read_write, &data_, nullptr, env_)
                       : Status(StatusCode::read_only, "");
    if (!status.ok() && status.code() != StatusCode::not_found) {
      status = File::open(data_path, File::Mode::read_only, &data_, nullptr, env_);
    }
    if (!status.ok()) return status;
  }
  if (!index_.is_open()) {
    const File::Mode mode = data_.writable() ? File::Mode::read_write : File::Mode::read_only;
    status = File::open(index_path, mode, &index_, nullptr, env_);
    if (!status.ok() && status.code() != StatusCode::not_found && mode == File::Mode::read_write) {
      status = File::open(index_path, File::Mode::read_only, &index_, nullptr, env_);
    }
    if (!status.ok()) return status;
  }
  return read_valid_base(true);
}

namespace {

// Makes a new area's files under temporary names beside their own and moves
// them into place, the .sqd last: a kill at any moment leaves no .sqd or a
// whole area, never a .sqd that another program cannot open. Neither move
// replaces a file, so an area a racing creator placed first is kept; the
// caller then opens whatever is there.
Status place_new_area(const std::string& data_path, const std::string& index_path, FileEnv* env) {
  File index;
  Status status = create_temporary(index_path, &index, env);
  if (!status.ok()) return status;
  const std::string temp_index = index.path();
  index.close();
  File data;
  status = create_temporary(data_path, &data, env);
  if (!status.ok()) {
    remove_file(temp_index, env);
    return status;
  }
  const std::string temp_data = data.path();
  std::array<uint8_t, BASE_HEADER_SIZE> bytes;
  encode_base_header(BaseHeader(), bytes.data());
  status = data.write_at(0, bytes.data(), bytes.size());
  data.close();

  bool exists = false;
  if (status.ok()) status = rename_no_replace(temp_index, index_path, &exists, env);
  if (exists) {
    // An empty .sqi is taken as it is: a racing creator's, or one whose
    // creator was stopped before its .sqd. One with records belongs to a
    // .sqd, unless that is missing.
    remove_file(temp_index, env);
    File existing;
    uint64_t size = 0;
    status = File::open(index_path, File::Mode::read_only, &existing, nullptr, env);
    if (status.ok()) status = existing.size(&size);
    if (status.ok() && size != 0 &&
        File::open(data_path, File::Mode::read_only, &data, nullptr, env).code() == StatusCode::not_found) {
      status = Status(StatusCode::corrupt, index_path + ": has records but there is no data file");
    }
  }
  if (status.ok()) {
    status = rename_no_replace(temp_data, data_path, &exists, env);
    if (exists) status = Status::success();  // another creator's area is there
  }
  if (!status.ok() || exists) remove_file(temp_data, env);
  if (!status.ok()) remove_file(temp_index, env);
  return status;
}

}  // namespace

// A missing area is made by place_new_area. An empty .sqd (left by an earlier
// version stopped while creating) is given its base header under its lock, so
// that of two racing repairers one writes it and the other opens it.
Status AreaFiles::create_or_open() {
  const std::string data_path = base_path_ + ".sqd";
  const std::string index_path = base_path_ + ".sqi";
  for (int attempt = 0;; ++attempt) {
    data_.close();
    index_.close();
    Status status = File::open(data_path, File::Mode::read_write, &data_, nullptr, env_);
    if (status.code() == StatusCode::not_found) {
      if (attempt >= 3) return Status(StatusCode::busy, data_path + " keeps disappearing");
      status = place_new_area(data_path, index_path, env_);
      if (!status.ok()) return status;  // a missing directory, no permission, a full disk, ...
      continue;
    }
    if (!status.ok()) return open_existing(false);
    // An area with a base header opens without the lock, so that an area
    // another program keeps locked fails only its changes. The open's own
    // look at the file tells, where it had one.
    uint64_t size_seen = data_.size_at_open().value_or(0);
    if (!data_.size_at_open() && !data_.size(&size_seen).ok()) size_seen = 0;
    if (size_seen != 0) return open_existing(true);

    status = lock();
    if (!status.ok()) return status;
    struct Unlock {
      AreaFiles& files;
      ~Unlock() { files.unlock(); }
    } unlock_on_return{*this};
    // The file we opened was removed or replaced; start over.
    if (!data_.still_at(data_path)) {
      if (attempt < 3) continue;
      return Status(StatusCode::busy, data_path + " keeps being replaced");
    }
    uint64_t data_size = 0;
    status = data_.size(&data_size);
    if (!status.ok()) return status;
    if (data_size != 0) return open_existing(true);

    bool index_exists = false;
    status = File::open(index_path, File::Mode::create_exclusive, &index_, &index_exists, env_);
    const bool created_index = status.ok();
    if (!status.ok() && index_exists) {
      status = File::open(index_path, File::Mode::read_write, &index_, nullptr, env_);
      uint64_t index_size = 0;
      if (status.ok()) status = index_.size(&index_size);
      if (status.ok() && index_size != 0) status = corrupt(index_, "has records but the data file is empty");
    }
    if (status.ok()) {
      const BaseHeader header;
      std::array<uint8_t, BASE_HEADER_SIZE> bytes;
      encode_base_header(header, bytes.data());
      status = data_.write_at(0, bytes.data(), bytes.size());
      if (status.ok()) {
        adopt(bytes, header);
        return Status::success();
      }
    }
    if (created_index) remove_file(index_path, env_);
    return status;
  }
}

Status AreaFiles::read_base_header(std::array<uint8_t, BASE_HEADER_SIZE>* bytes) {
  std::size_t got = 0;
  Status status = data_.read_at(0, bytes->data(), bytes->size(), &got);
  if (!status.ok()) return status;
  if (got != bytes->size()) return corrupt(data_, "is shorter than its base header");
  return Status::success();
}

Status AreaFiles::checked(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes, BaseHeader* header) {
  *header = decode_base_header(bytes.data());
  uint64_t data_size = 0;
  uint64_t index_size = 0;
  Status status = data_.size(&data_size);
  if (status.ok()) status = index_.size(&index_size);
  if (status.ok()) status = check_base_header(*header, data_size, index_size, data_.path(), index_.path());
  return status;
}

// Every rule of check_base_header is a bound that the files' sizes must
// reach, so a header that passes with the sizes seen a moment before it was
// read passes with the files as they are now, grown or not; one that fails
// with them is checked again against the files' sizes now.
bool AreaFiles::passes_with_sizes_from_open(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes,
                                            BaseHeader* header) const {
  const std::optional<uint64_t> data_size = data_.size_at_open();
  const std::optional<uint64_t> index_size = index_.size_at_open();
  if (!data_size || !index_size) return false;
  *header = decode_base_header(bytes.data());
  return check_base_header(*header, *data_size, *index_size, data_.path(), index_.path()).ok();
}

Status AreaFiles::read_valid_base(bool sizes_from_open) {
  std::array<uint8_t, BASE_HEADER_SIZE> bytes;
  BaseHeader header;
  Status status = read_base_header(&bytes);
  if (status.ok() && !(sizes_from_open && passes_with_sizes_from_open(bytes, &header))) {
    status = checked(bytes, &header);
  }
  if (status.code() == StatusCode::corrupt && data_.writable()) {
    // A holder that keeps the lock past the wait is reported as such, so
    // that a caller stops waiting for this area.
    Status locked = lock();
    if (locked.code() == StatusCode::busy) return locked;
    if (locked.ok()) {
      status = read_base_header(&bytes);
      if (status.ok()) status = checked(bytes, &header);
      unlock();
    }
  }
  if (status.ok()) adopt(bytes, header);
  return status;
}

Status AreaFiles::refresh_under_lock() {
  assert_locked();  // invariant 1: the base is read afresh under the lock
  std::array<uint8_t, BASE_HEADER_SIZE> bytes;
  Status status = read_base_header(&bytes);
  if (!status.ok() || bytes == view_bytes_) return status;
  BaseHeader header;
  status = checked(bytes, &header);
  if (status.ok()) adopt(bytes, header);
  return status;
}

void AreaFiles::adopt(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes, const BaseHeader& header) {
  if (bytes != view_bytes_) ++epoch_;
  view_ = header;
  view_bytes_ = bytes;
}

void AreaFiles::adopt_own(const BaseHeader& header, const std::array<uint8_t, BASE_HEADER_SIZE>& bytes) {
  view_ = header;
  view_bytes_ = bytes;
}

void AreaFiles::adopt_own_dword(std::size_t offset, uint32_t value) {
  put_u32(view_bytes_.data() + offset, value);
  view_ = decode_base_header(view_bytes_.data());
}

Status AreaFiles::lock(LockKind kind) {
  if (locks_ > 0) {
    ++locks_;
    return Status::success();
  }
  Status status = data_.lock_first_byte(kind);
  if (status.ok()) {
    locks_ = 1;
    lock_kind_ = kind;
  }
  return status;
}

void AreaFiles::unlock() {
  if (locks_ > 0 && --locks_ == 0) data_.unlock_first_byte(lock_kind_);
}

Status AreaFiles::hold_lock(LockKind kind) {
  if (hold_) return Status::success();
  Status status = lock(kind);
  hold_ = status.ok();
  if (!hold_) return status;
  ++holds_;
  assert_locked();
  return refresh_under_lock();
}

void AreaFiles::release_hold() {
  if (!hold_) return;
  hold_ = false;
  unlock();
}

}  // namespace tobrane::squish
