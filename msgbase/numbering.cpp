// The numbering: a window of the index that maps message numbers to frames
// and UMSGIDs, read in one piece when a number outside it is asked for, and
// grown by this process's own appends while it still matches the file.
#include "msgbase/numbering.h"

#include <algorithm>
#include <new>

#include "common/little_endian.h"

namespace tobrane::squish {

namespace {
// Records of the .sqi the window holds at most, read in one read: the same
// memory for an area of any size.
constexpr std::size_t WINDOW = 5461;  // 12 bytes each: just under 64 KB
}  // namespace

Status Numbering::file_records(AreaFiles& files, uint64_t* records) {
  uint64_t index_size = 0;
  Status status = files.index().size(&index_size);
  if (!status.ok()) return status;
  *records = std::min<uint64_t>(files.view().num_msg, index_size / INDEX_RECORD_SIZE);
  return Status::success();
}

Status Numbering::records_up_to(AreaFiles& files, uint64_t records, uint32_t umsgid, uint64_t* count) {
  uint64_t low = 0;
  uint64_t high = records;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    uint8_t raw[INDEX_RECORD_SIZE];
    Status status = files.index().read_exact(middle * INDEX_RECORD_SIZE, raw, sizeof raw);
    if (!status.ok()) return status;
    if (get_u32(raw + index_offset::UMSGID) <= umsgid) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  *count = low;
  return Status::success();
}

Status Numbering::follow(AreaFiles& files, bool forward) {
  Status status = files.read_valid_base();
  if (!status.ok()) return status;
  if (!loaded_) {
    // Read for the first time (or again after a change): the file as it is now.
    shift_ = 0;
    epoch_ = files.epoch();
    positions_match_ = files.view().num_msg == count_;
    return Status::success();
  }
  if (epoch_ == files.epoch()) return Status::success();
  // Another program changed the base: the numbers go on from the window's
  // messages, found again by their UMSGIDs.
  uint64_t records = 0;
  status = file_records(files, &records);
  if (!status.ok()) return status;
  if (!window_.empty()) {
    uint64_t at = 0;
    if (forward) {
      // The message after the window is the first record past its last UMSGID.
      status = records_up_to(files, records, window_.back().umsgid, &at);
      if (!status.ok()) return status;
      shift_ = static_cast<int64_t>(at) - static_cast<int64_t>(window_end() - 1);
    } else {
      // The window's first message is the first record from its UMSGID on.
      const uint32_t first_umsgid = window_.front().umsgid;
      if (first_umsgid > 0) {
        status = records_up_to(files, records, first_umsgid - 1, &at);
        if (!status.ok()) return status;
      }
      shift_ = static_cast<int64_t>(at) - static_cast<int64_t>(first_ - 1);
    }
  }
  epoch_ = files.epoch();
  positions_match_ = false;
  return Status::success();
}

Status Numbering::read_window(AreaFiles& files, uint32_t number) {
  uint64_t records = 0;
  Status status = file_records(files, &records);
  if (!status.ok()) return status;
  window_.clear();
  first_ = number;
  loaded_ = true;
  const int64_t start = static_cast<int64_t>(number) - 1 + shift_;
  if (number == 0 || number > count_ || start < 0 || static_cast<uint64_t>(start) >= records) {
    return Status::success();  // the index no longer holds that record
  }
  const uint64_t want = std::min<uint64_t>({WINDOW, records - static_cast<uint64_t>(start), uint64_t{count_} - number + 1});
  window_.reserve(want);
  std::vector<uint8_t> raw(want * INDEX_RECORD_SIZE);
  std::size_t got = 0;
  status = files.index().read_at(static_cast<uint64_t>(start) * INDEX_RECORD_SIZE, raw.data(), raw.size(), &got);
  if (!status.ok()) {
    loaded_ = false;
    return status;
  }
  // The file was cut meanwhile: what it still held.
  got -= got % INDEX_RECORD_SIZE;
  for (std::size_t i = 0; i < got; i += INDEX_RECORD_SIZE) {
    const IndexRecord record = decode_index_record(raw.data() + i);
    window_.push_back(Entry{record.ofs, record.umsgid});
  }
  return Status::success();
}

Status Numbering::find(AreaFiles& files, uint32_t number, const Entry** entry) {
  *entry = nullptr;
  if (!loaded_ || number < first_ || number >= window_end()) {
    Status status = follow(files, !loaded_ || number >= window_end());
    if (status.ok()) status = read_window(files, number);
    if (!status.ok()) return status;
  }
  if (number >= first_ && number < window_end()) *entry = &window_[number - first_];
  return Status::success();
}

Status Numbering::last_at_or_below(AreaFiles& files, uint32_t umsgid, uint32_t* number) {
  *number = 0;
  if (loaded_ && !window_.empty() && window_.front().umsgid <= umsgid && umsgid <= window_.back().umsgid) {
    const auto past = std::upper_bound(window_.begin(), window_.end(), umsgid,
                                       [](uint32_t value, const Entry& entry) { return value < entry.umsgid; });
    *number = first_ + static_cast<uint32_t>(past - window_.begin()) - 1;
    return Status::success();
  }
  Status status = follow(files, !loaded_ || window_.empty() || umsgid > window_.back().umsgid);
  uint64_t records = 0;
  if (status.ok()) status = file_records(files, &records);
  uint64_t up_to = 0;
  if (status.ok()) status = records_up_to(files, records, umsgid, &up_to);
  if (!status.ok()) return status;
  const int64_t last = static_cast<int64_t>(up_to) - shift_;
  if (last < 1) {
    loaded_ = true;  // the mapping the answer was made with holds from now on
    return Status::success();
  }
  *number = static_cast<uint32_t>(std::min<int64_t>(last, count_));
  // The window from there on: the number keeps meaning that message.
  return read_window(files, *number);
}

Status Numbering::number_of(AreaFiles& files, uint32_t umsgid, uint32_t* number) {
  *number = 0;
  uint32_t below = 0;
  Status status = last_at_or_below(files, umsgid, &below);
  if (!status.ok()) return status;
  const Entry* entry = nullptr;
  if (below > 0) status = find(files, below, &entry);
  *number = status.ok() && entry != nullptr && entry->umsgid == umsgid ? below : 0;
  return status;
}

void Numbering::release() {
  if (window_.size() > 1) {
    first_ = window_end() - 1;
    window_.erase(window_.begin(), window_.end() - 1);
  }
  window_.shrink_to_fit();
}

void Numbering::appended(const AreaFiles& files, uint32_t old_num_msg, const uint8_t* records, std::size_t count) {
  bool current = loaded_ && positions_match_ && shift_ == 0 && epoch_ == files.epoch() && count_ == old_num_msg;
  if (current && window_end() == old_num_msg + 1 && window_.size() + count <= WINDOW) {
    // The messages are stored: memory running out here must not fail them.
    // The numbering is then read from the file, which holds the same.
    try {
      for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* record = records + i * INDEX_RECORD_SIZE;
        window_.push_back(Entry{get_u32(record + index_offset::OFS), get_u32(record + index_offset::UMSGID)});
      }
    } catch (const std::bad_alloc&) {
      current = false;
    }
  }
  if (!current) {
    // Another program changed the base (or memory ran out above): the
    // numbering is the file's again.
    window_.clear();
    loaded_ = false;
    positions_match_ = false;
    shift_ = 0;
    epoch_ = 0;
  }
  count_ = static_cast<uint32_t>(old_num_msg + count);
}

}  // namespace tobrane::squish
