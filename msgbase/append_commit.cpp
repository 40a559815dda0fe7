// The commit of an append batch, in the write order of append_commit.h.
#include "msgbase/append_commit.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "common/little_endian.h"

namespace tobrane::squish {

void AppendState::reserve(std::size_t messages) {
  records_.reserve(messages * INDEX_RECORD_SIZE);
  leftover_.reserve(messages * INDEX_RECORD_SIZE);
}

// Learns what a commit takes as known while the base header stays as the
// files' view says.
Status AppendState::prepare(AreaFiles& files) {
  File& data = files.data();
  Status status = data.size(&data_size_);
  if (!status.ok()) return status;
  const BaseHeader& h = files.view();
  if ((h.num_msg == 0) != (h.last_frame == 0) || (h.begin_frame == 0) != (h.last_frame == 0)) {
    return files.corrupt(data, "has a message chain that does not match num_msg");
  }
  last_umsgid_ = 0;
  last_frame_next_ = 0;
  if (h.num_msg > 0) {
    if (uint64_t{h.last_frame} + FRAME_HEADER_SIZE > h.end_frame)
      return files.corrupt(data, "has last_frame past end_frame");
    uint8_t raw[FRAME_HEADER_SIZE];
    status = data.read_exact(h.last_frame, raw, sizeof raw);
    if (!status.ok()) return status;
    const FrameHeader last = decode_frame_header(raw);
    if (last.id != FRAME_ID || last.frame_type != FRAME_MESSAGE) {
      return files.corrupt(data, "has a last_frame that is not a message frame");
    }
    last_frame_next_ = last.next_frame;
    uint8_t record[INDEX_RECORD_SIZE];
    status = files.index().read_exact(uint64_t{h.num_msg - 1} * INDEX_RECORD_SIZE, record, sizeof record);
    if (!status.ok()) return status;
    last_umsgid_ = decode_index_record(record).umsgid;
  }
  epoch_ = files.epoch();
  return Status::success();
}

namespace {

// Links each frame of batch to its neighbours and gives it its UMSGID, the
// first frame going at old.end_frame after old.last_frame; returns where the
// last one goes.
uint32_t link_frames(const BaseHeader& old, uint64_t first_umsgid, AppendBatch& batch, uint8_t* records) {
  const std::size_t count = batch.count();
  uint32_t frame_at = old.end_frame;
  uint32_t prev = old.last_frame;
  for (std::size_t i = 0; i < count; ++i) {
    const AppendBatch::Entry& entry = batch.entries()[i];
    const uint32_t next_at = static_cast<uint32_t>(frame_at + FRAME_HEADER_SIZE + entry.msg_length);
    uint8_t* frame = batch.head(entry);
    put_u32(frame + frame_offset::PREV_FRAME, prev);
    put_u32(frame + frame_offset::NEXT_FRAME, i + 1 < count ? next_at : 0);
    const auto umsgid = static_cast<uint32_t>(first_umsgid + i);
    put_u32(frame + FRAME_HEADER_SIZE + message_header_offset::UMSGID, umsgid);
    encode_index_record(IndexRecord{frame_at, umsgid, entry.hash}, records + i * INDEX_RECORD_SIZE);
    prev = frame_at;
    frame_at = next_at;
  }
  return prev;
}

}  // namespace

Status plan_append(const std::string& base_path, const BaseHeader& old, uint32_t last_umsgid, AppendBatch& batch,
                   std::vector<uint8_t>* records, AppendPlan* plan) {
  const std::size_t count = batch.count();
  if (uint64_t{old.num_msg} + count > UINT32_MAX) {
    return Status(StatusCode::too_large, base_path + " holds all the messages it can");
  }
  // UMSGIDs rise along the index and are never reused; 0 means none.
  uint64_t first_umsgid = std::max<uint64_t>(old.uid, 1);
  if (old.num_msg > 0) first_umsgid = std::max<uint64_t>(first_umsgid, uint64_t{last_umsgid} + 1);
  if (first_umsgid + count - 1 >= UINT32_MAX) {
    return Status(StatusCode::too_large, base_path + " has run out of UMSGIDs");
  }
  uint64_t new_end = old.end_frame;
  for (const AppendBatch::Entry& entry : batch.entries()) new_end += FRAME_HEADER_SIZE + entry.msg_length;
  if (new_end > MAX_DATA_FILE_SIZE) return Status(StatusCode::too_large, base_path + ".sqd would pass 4 GiB");

  records->resize(count * INDEX_RECORD_SIZE);
  const uint32_t last_at = link_frames(old, first_umsgid, batch, records->data());
  plan->old = old;
  plan->first_at = old.end_frame;
  plan->record_at = uint64_t{old.num_msg} * INDEX_RECORD_SIZE;
  BaseHeader& next = plan->next;
  next = old;
  next.num_msg = static_cast<uint32_t>(old.num_msg + count);
  next.high_msg = next.num_msg;
  next.uid = static_cast<uint32_t>(first_umsgid + count);
  next.last_frame = last_at;
  if (next.begin_frame == 0) next.begin_frame = plan->first_at;
  next.end_frame = static_cast<uint32_t>(new_end);
  encode_base_header(next, plan->next_bytes.data());
  return Status::success();
}

Status commit_batch(AreaFiles& files, AppendState& state, AppendBatch& batch) {
  AreaLock lock(files);
  if (!lock.status().ok()) return lock.status();
  return state.commit_locked(files, batch);
}

Status AppendState::commit_locked(AreaFiles& files, AppendBatch& batch) {
  files.assert_locked();
  Status status;
  if (epoch_ != files.epoch()) {
    status = prepare(files);
    if (!status.ok()) return status;
  }
  status = files.index().size(&index_size_);
  if (!status.ok()) return status;
  AppendPlan plan;
  status = plan_append(files.base_path(), files.view(), last_umsgid_, batch, &records_, &plan);
  if (status.ok()) status = keep_leftover(files, plan);
  if (!status.ok()) return status;

  int tried = 1;
  status = write(files, plan, batch, &tried);
  if (!status.ok()) {
    undo(files, plan, tried);
    return status;
  }
  // Committed. A longer .sqi misleads readers that count records by its size.
  const uint64_t records_end = plan.record_at + records_.size();
  if (index_size_ > records_end) files.index().truncate(records_end);

  files.adopt_own(plan.next, plan.next_bytes);
  data_size_ = std::max<uint64_t>(data_size_, plan.next.end_frame);
  last_umsgid_ = plan.next.uid - 1;
  last_frame_next_ = 0;
  return Status::success();
}

// A longer .sqi has another program's leftovers where the new records go:
// keep their bytes so that a failed commit can put them back.
Status AppendState::keep_leftover(AreaFiles& files, const AppendPlan& plan) {
  leftover_size_ = 0;
  if (index_size_ <= plan.record_at) return Status::success();
  leftover_.resize(std::min<uint64_t>(records_.size(), index_size_ - plan.record_at));
  return files.index().read_at(plan.record_at, leftover_.data(), leftover_.size(), &leftover_size_);
}

// A write that fails may still have written part of its bytes (it stopped at
// a file size limit, say), so the step that failed is undone as well.
Status AppendState::write(AreaFiles& files, const AppendPlan& plan, AppendBatch& batch, int* tried) {
  // Invariant 2: frames and records go beyond what the old base header
  // describes, the frames where its chain ends.
  assert(plan.first_at == plan.old.end_frame && plan.first_at >= BASE_HEADER_SIZE);
  assert(plan.record_at == uint64_t{plan.old.num_msg} * INDEX_RECORD_SIZE);
  assert(plan.next.num_msg == plan.old.num_msg + batch.count());
  File& data = files.data();
  *tried = 1;
  Status status = data.write_at(plan.first_at, batch.parts(), batch.part_count());
  if (!status.ok()) return status;
  *tried = 2;
  status = files.index().write_at(plan.record_at, records_.data(), records_.size());
  if (!status.ok()) return status;
  if (plan.old.last_frame != 0) {
    *tried = 3;
    uint8_t link[4];
    put_u32(link, plan.first_at);
    status = data.write_at(uint64_t{plan.old.last_frame} + frame_offset::NEXT_FRAME, link, sizeof link);
    if (!status.ok()) return status;
  }
  *tried = 4;
  return data.write_at(0, plan.next_bytes.data(), plan.next_bytes.size());
}

void AppendState::undo(AreaFiles& files, const AppendPlan& plan, int tried) {
  File& data = files.data();
  File& index = files.index();
  // The view is still the old base header, as read under the lock.
  if (tried >= 4) data.write_at(0, files.view_bytes().data(), files.view_bytes().size());
  if (tried >= 3 && plan.old.last_frame != 0) {
    uint8_t link[4];
    put_u32(link, last_frame_next_);
    data.write_at(uint64_t{plan.old.last_frame} + frame_offset::NEXT_FRAME, link, sizeof link);
  }
  if (tried >= 2) {
    if (leftover_size_ > 0) index.write_at(plan.record_at, leftover_.data(), leftover_size_);
    if (index_size_ < plan.record_at + records_.size()) index.truncate(index_size_);
  }
  if (data_size_ < plan.next.end_frame) data.truncate(data_size_);
  epoch_ = 0;
}

}  // namespace tobrane::squish
