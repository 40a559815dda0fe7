// The numbering: the cache of the index that maps message numbers to frames
// and UMSGIDs, read in large pieces once, and grown by this process's own
// appends while it still matches the file.
#include "msgbase/numbering.h"

#include <algorithm>
#include <new>

#include "common/little_endian.h"

namespace tobrane::squish {

namespace {
// How much of the .sqi one read of the index takes.
constexpr std::size_t INDEX_READ = 5461 * INDEX_RECORD_SIZE;  // just under 64 KB
static_assert(INDEX_READ % INDEX_RECORD_SIZE == 0);
}  // namespace

Status Numbering::load(AreaFiles& files) {
  if (loaded_) return Status::success();
  Status status = files.read_valid_base();
  if (!status.ok()) return status;
  uint64_t index_size = 0;
  status = files.index().size(&index_size);
  if (!status.ok()) return status;
  // Never more than the file holds, whatever count_ says; read in pieces so
  // that only the cache itself grows with the area.
  const uint64_t records = std::min<uint64_t>(count_, index_size / INDEX_RECORD_SIZE);
  cache_.clear();
  cache_.reserve(records);
  std::vector<uint8_t> raw(std::min<uint64_t>(records * INDEX_RECORD_SIZE, INDEX_READ));
  for (uint64_t at = 0; at < records * INDEX_RECORD_SIZE;) {
    const std::size_t want = std::min<uint64_t>(raw.size(), records * INDEX_RECORD_SIZE - at);
    std::size_t got = 0;
    status = files.index().read_at(at, raw.data(), want, &got);
    if (!status.ok()) return status;
    got -= got % INDEX_RECORD_SIZE;
    for (std::size_t i = 0; i < got; i += INDEX_RECORD_SIZE) {
      const IndexRecord record = decode_index_record(raw.data() + i);
      cache_.push_back(Entry{record.ofs, record.umsgid});
    }
    if (got < want) break;  // the file was cut meanwhile
    at += got;
  }
  loaded_ = true;
  epoch_ = files.view().num_msg == count_ ? files.epoch() : 0;
  return Status::success();
}

const Numbering::Entry* Numbering::find(uint32_t number) const {
  if (number == 0 || number > cache_.size()) return nullptr;
  return &cache_[number - 1];
}

uint32_t Numbering::last_at_or_below(uint32_t umsgid) const {
  const auto past = std::upper_bound(cache_.begin(), cache_.end(), umsgid,
                                     [](uint32_t value, const Entry& entry) { return value < entry.umsgid; });
  return static_cast<uint32_t>(past - cache_.begin());
}

uint32_t Numbering::number_of(uint32_t umsgid) const {
  const uint32_t number = last_at_or_below(umsgid);
  return number > 0 && cache_[number - 1].umsgid == umsgid ? number : 0;
}

void Numbering::appended(const AreaFiles& files, uint32_t old_num_msg, const uint8_t* records, std::size_t count) {
  bool current = loaded_ && epoch_ == files.epoch() && cache_.size() == old_num_msg;
  if (current) {
    // The messages are stored: memory running out here must not fail them.
    // The numbering is then read from the file, which holds the same.
    try {
      for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* record = records + i * INDEX_RECORD_SIZE;
        cache_.push_back(Entry{get_u32(record + index_offset::OFS), get_u32(record + index_offset::UMSGID)});
      }
    } catch (const std::bad_alloc&) {
      current = false;
    }
  }
  if (!current) {
    // Another program changed the base (or memory ran out above): the
    // numbering is the file's again.
    cache_.clear();
    loaded_ = false;
    epoch_ = 0;
  }
  count_ = static_cast<uint32_t>(old_num_msg + count);
}

}  // namespace tobrane::squish
