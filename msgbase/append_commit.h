// The commit of an append batch: its frames, index records, link and base
// header written under the area's lock in the numbered order below, and
// every step begun undone when one fails.
//
// Write-order invariants. A process killed at any moment, or a write that
// fails, leaves a base that opens and holds exactly the messages whose commit
// (step 4) completed:
//
//  1. Every change runs under the byte-0 lock of the .sqd, and starts by
//     reading the base header afresh inside that lock; nothing read before
//     the lock decides where a change goes.
//  2. A commit writes, in this order: (1) all the batch's frames in one write
//     at end_frame, beyond what the header describes, each linked to the
//     next; (2) their index records in one write, beyond num_msg; (3) the old
//     last frame's next_frame; (4) the base header in one write, which
//     commits the batch; (5) the cut of a longer .sqi. Until (4) the base
//     header still describes the old base, and a next append writes over the
//     leftovers at the same places.
//  3. When a step fails, the commit undoes every step it began, the failed
//     one included, since a failed write may have written part of its bytes
//     (old base header, old next_frame, old file sizes), and reports failure;
//     should the undo fail as well, invariant 2 still holds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "msgbase/append_batch.h"
#include "msgbase/area_files.h"

namespace tobrane::squish {

// Where a batch goes and the base header that commits it, worked out from
// the base header as read under the lock; no I/O.
struct AppendPlan {
  BaseHeader old;            // as read under the lock
  BaseHeader next;           // the one that commits the batch
  std::array<uint8_t, BASE_HEADER_SIZE> next_bytes{};
  uint32_t first_at = 0;     // where the first frame goes: old.end_frame
  uint64_t record_at = 0;    // where the first index record goes: after num_msg of them
};

// Plans batch behind old, whose last index record has last_umsgid: fills in
// each frame's links and UMSGID among the batch's heads and puts the index
// records in *records. too_large when the area cannot take the batch.
Status plan_append(const std::string& base_path, const BaseHeader& old, uint32_t last_umsgid, AppendBatch& batch,
                   std::vector<uint8_t>* records, AppendPlan* plan);

// What a commit takes as known while the files' epoch stays the same: the
// data file's size, the old last frame's next_frame and the last UMSGID,
// learned under the lock by the first commit of an epoch; and the room for a
// batch's index records.
class AppendState {
 public:
  void reserve(std::size_t messages);
  // Forgets what was learned: the next commit learns it again.
  void forget() { epoch_ = 0; }
  // The index records of the last batch committed; the files' view says
  // where its last frame went (last_frame) and its last UMSGID (uid - 1).
  const uint8_t* records() const { return records_.data(); }

 private:
  friend Status commit_batch(AreaFiles& files, AppendState& state, AppendBatch& batch);
  Status commit_locked(AreaFiles& files, AppendBatch& batch) TOBRANE_REQUIRES(files);
  Status prepare(AreaFiles& files) TOBRANE_REQUIRES(files);
  Status keep_leftover(AreaFiles& files, const AppendPlan& plan) TOBRANE_REQUIRES(files);
  // Steps 1 to 4 of invariant 2; *tried is the last step begun.
  Status write(AreaFiles& files, const AppendPlan& plan, AppendBatch& batch, int* tried) TOBRANE_REQUIRES(files);
  // Invariant 3: puts back what steps 1 to tried touched, newest first.
  void undo(AreaFiles& files, const AppendPlan& plan, int tried) TOBRANE_REQUIRES(files);

  uint64_t epoch_ = 0;  // of the files when learned; 0 = not known
  uint64_t data_size_ = 0;
  uint32_t last_umsgid_ = 0;
  uint32_t last_frame_next_ = 0;
  std::vector<uint8_t> records_;   // a batch's index records
  // What a longer .sqi held where a batch's records go, and the .sqi's size
  // before the batch.
  std::vector<uint8_t> leftover_;
  std::size_t leftover_size_ = 0;
  uint64_t index_size_ = 0;
};

// Takes the lock (or works under a hold), writes and commits batch in the
// order of invariant 2. On failure the files are as they were (invariant 3).
Status commit_batch(AreaFiles& files, AppendState& state, AppendBatch& batch);

}  // namespace tobrane::squish
