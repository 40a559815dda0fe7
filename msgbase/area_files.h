// The area's two files: opening them, creating a missing area under
// temporary names, repairing an empty .sqd, the byte-0 lock, and the base
// header as this process last read or wrote it, read afresh under the lock.
//
// Epoch. Whenever the base header is seen changed by another program, the
// epoch rises: whatever a part of the engine learned from the files under an
// older epoch (where record n lies, what an append takes as known, bytes read
// ahead) is stale. The engine's own changes keep the epoch.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <string>

#include "common/status.h"
#include "common/thread_annotations.h"
#include "file/file.h"
#include "msgbase/squish_format.h"

namespace tobrane::squish {

// The area's files are also the capability of its byte-0 lock: what needs the
// lock says so (TOBRANE_REQUIRES), and the compiler checks its callers.
class TOBRANE_CAPABILITY("area lock") AreaFiles {
 public:
  enum class OpenMode { existing, create_if_needed };

  // Opens (or creates) the area whose files are base_path + ".sqd" and
  // ".sqi", with the base header read and checked.
  Status open(const std::string& base_path, OpenMode mode, FileEnv* env);

  const std::string& base_path() const { return base_path_; }
  File& data() { return data_; }
  File& index() { return index_; }
  bool writable() const { return data_.writable() && index_.writable(); }

  const BaseHeader& view() const { return view_; }
  const std::array<uint8_t, BASE_HEADER_SIZE>& view_bytes() const { return view_bytes_; }
  uint64_t epoch() const { return epoch_; }
  // Moves whenever what was read of the .sqd may be stale: a new epoch, a
  // write or cut of the .sqd by this process, and the start of a hold (other
  // programs may have changed frames in place before it). What is kept of
  // the .sqd is kept with the generation it was read in.
  uint64_t generation() const { return epoch_ + holds_ + data_.changes(); }

  // The base header read without the lock and checked against the files;
  // one that looks broken is read again under the lock (another writer may
  // be between the writes of one change) before it is called broken.
  // sizes_from_open: the files were opened just now, and the sizes their
  // opens saw serve the check where the header passes with them.
  Status read_valid_base(bool sizes_from_open = false);
  // The base header's bytes as the file holds them now, read without the lock.
  Status read_base_header(std::array<uint8_t, BASE_HEADER_SIZE>* bytes);
  // Reads the base header afresh and adopts it when another program changed
  // it (a new epoch).
  Status refresh_under_lock() TOBRANE_REQUIRES(this);
  // The base header this process has just written itself (same epoch).
  void adopt_own(const BaseHeader& header, const std::array<uint8_t, BASE_HEADER_SIZE>& bytes)
      TOBRANE_REQUIRES(this);
  // Puts a dword of the base header as this process just wrote it.
  void adopt_own_dword(std::size_t offset, uint32_t value) TOBRANE_REQUIRES(this);

  // The byte-0 lock. A hold (hold_lock) keeps it across a group of changes:
  // while it lasts, lock() and unlock() of each change leave it as it is.
  // kind tells the env what the lock is held for (file/file.h): the kind of
  // the call that takes it stands until it is let go.
  Status lock(LockKind kind = LockKind::area);
  void unlock();
  Status hold_lock(LockKind kind = LockKind::area);
  void release_hold();
  bool held() const { return hold_; }
  // Tells the compiler, and checks where asserts are on, that the lock is held.
  void assert_locked() const TOBRANE_ASSERT_CAPABILITY(this) { assert(locks_ > 0); }

  Status corrupt(const File& file, const std::string& what) const;

 private:
  Status open_existing(bool try_write);
  Status create_or_open();
  Status checked(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes, BaseHeader* header);
  bool passes_with_sizes_from_open(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes, BaseHeader* header) const;
  void adopt(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes, const BaseHeader& header);

  std::string base_path_;
  FileEnv* env_ = nullptr;
  File data_;
  File index_;
  BaseHeader view_;
  std::array<uint8_t, BASE_HEADER_SIZE> view_bytes_{};
  uint64_t epoch_ = 1;
  uint64_t holds_ = 0;  // holds begun
  bool hold_ = false;
  int locks_ = 0;  // lock() calls not yet undone, a hold included
  LockKind lock_kind_ = LockKind::area;  // of the lock held
};

// Takes the area's lock for one change and reads the base afresh inside it;
// releases it on every way out (unless a hold keeps it). Nothing may be
// changed unless status() is ok.
class TOBRANE_SCOPED_CAPABILITY AreaLock {
 public:
  // Under a hold the base was read afresh when the hold began, and only
  // this process has changed it since.
  explicit AreaLock(AreaFiles& files) TOBRANE_ACQUIRE(files) TOBRANE_NO_THREAD_SAFETY_ANALYSIS : files_(files) {
    const bool held = files_.held();
    status_ = files_.lock();
    taken_ = status_.ok();
    if (taken_ && !held) status_ = files_.refresh_under_lock();
  }
  ~AreaLock() TOBRANE_RELEASE() TOBRANE_NO_THREAD_SAFETY_ANALYSIS {
    if (taken_) files_.unlock();
  }
  AreaLock(const AreaLock&) = delete;
  AreaLock& operator=(const AreaLock&) = delete;

  const Status& status() const { return status_; }

 private:
  AreaFiles& files_;
  Status status_;
  bool taken_ = false;
};

}  // namespace tobrane::squish
