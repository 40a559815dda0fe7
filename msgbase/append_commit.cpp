// The commit of an append batch, in the write order of append_commit.h.
#include "msgbase/append_commit.h"

#include <algorithm>
#include <array>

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

Status commit_batch(AreaFiles& files, AppendState& state, AppendBatch& batch) {
  File& data = files.data();
  File& index = files.index();
  AreaLock lock(files);
  Status status = lock.take();
  if (!status.ok()) return status;
  if (state.epoch_ != files.epoch()) {
    status = state.prepare(files);
    if (!status.ok()) return status;
  }
  uint64_t index_size = 0;
  status = index.size(&index_size);
  if (!status.ok()) return status;

  const std::size_t count = batch.count();
  const BaseHeader old = files.view();
  const std::array<uint8_t, BASE_HEADER_SIZE> old_bytes = files.view_bytes();
  if (uint64_t{old.num_msg} + count > UINT32_MAX) {
    return Status(StatusCode::too_large, files.base_path() + " holds all the messages it can");
  }
  // UMSGIDs rise along the index and are never reused; 0 means none.
  uint64_t first_umsgid = std::max<uint64_t>(old.uid, 1);
  if (old.num_msg > 0) first_umsgid = std::max<uint64_t>(first_umsgid, uint64_t{state.last_umsgid_} + 1);
  if (first_umsgid + count - 1 >= UINT32_MAX) {
    return Status(StatusCode::too_large, files.base_path() + " has run out of UMSGIDs");
  }
  uint64_t new_end = old.end_frame;
  for (const AppendBatch::Entry& entry : batch.entries()) new_end += FRAME_HEADER_SIZE + entry.msg_length;
  if (new_end > MAX_DATA_FILE_SIZE) return Status(StatusCode::too_large, data.path() + " would pass 4 GiB");

  // Links, UMSGIDs and index records, now that the place is known.
  std::vector<uint8_t>& records = state.records_;
  records.resize(count * INDEX_RECORD_SIZE);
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
    encode_index_record(IndexRecord{frame_at, umsgid, entry.hash}, records.data() + i * INDEX_RECORD_SIZE);
    prev = frame_at;
    frame_at = next_at;
  }
  const uint32_t first_at = old.end_frame;
  const uint32_t last_at = prev;
  const auto last_umsgid = static_cast<uint32_t>(first_umsgid + count - 1);

  BaseHeader next = old;
  next.num_msg = static_cast<uint32_t>(old.num_msg + count);
  next.high_msg = next.num_msg;
  next.uid = last_umsgid + 1;
  next.last_frame = last_at;
  if (next.begin_frame == 0) next.begin_frame = first_at;
  next.end_frame = static_cast<uint32_t>(new_end);
  std::array<uint8_t, BASE_HEADER_SIZE> next_bytes;
  encode_base_header(next, next_bytes.data());

  // A longer .sqi has another program's leftovers where the new records go:
  // keep their bytes so that a failed commit can put them back.
  const uint64_t record_at = uint64_t{old.num_msg} * INDEX_RECORD_SIZE;
  const uint64_t records_end = record_at + records.size();
  std::size_t leftover_size = 0;
  if (index_size > record_at) {
    state.leftover_.resize(std::min<uint64_t>(records.size(), index_size - record_at));
    status = index.read_at(record_at, state.leftover_.data(), state.leftover_.size(), &leftover_size);
    if (!status.ok()) return status;
  }

  // Steps 1 to 4 of invariant 2. `tried` is the last step begun: a write
  // that fails may still have written part of its bytes (it stopped at a file
  // size limit, say), so the step that failed is undone as well.
  int tried = 1;
  status = data.write_at(first_at, batch.parts(), batch.part_count());
  if (status.ok()) {
    tried = 2;
    status = index.write_at(record_at, records.data(), records.size());
  }
  if (status.ok() && old.last_frame != 0) {
    tried = 3;
    uint8_t link[4];
    put_u32(link, first_at);
    status = data.write_at(uint64_t{old.last_frame} + frame_offset::NEXT_FRAME, link, sizeof link);
  }
  if (status.ok()) {
    tried = 4;
    status = data.write_at(0, next_bytes.data(), next_bytes.size());
  }
  if (!status.ok()) {
    // Invariant 3: put back what the failed commit touched, newest first.
    if (tried >= 4) data.write_at(0, old_bytes.data(), old_bytes.size());
    if (tried >= 3 && old.last_frame != 0) {
      uint8_t link[4];
      put_u32(link, state.last_frame_next_);
      data.write_at(uint64_t{old.last_frame} + frame_offset::NEXT_FRAME, link, sizeof link);
    }
    if (tried >= 2) {
      if (leftover_size > 0) index.write_at(record_at, state.leftover_.data(), leftover_size);
      if (index_size < records_end) index.truncate(index_size);
    }
    if (state.data_size_ < new_end) data.truncate(state.data_size_);
    state.epoch_ = 0;
    return status;
  }

  // Committed. A longer .sqi misleads readers that count records by its size.
  if (index_size > records_end) index.truncate(records_end);

  files.adopt_own(next, next_bytes);
  state.data_size_ = std::max(state.data_size_, new_end);
  state.last_umsgid_ = last_umsgid;
  state.last_frame_next_ = 0;
  return Status::success();
}

}  // namespace tobrane::squish
