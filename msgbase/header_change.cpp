// Changes in place: the one header-change path of marks, and the
// high-water mark, in the order of header_change.h.
#include "msgbase/header_change.h"

#include <array>
#include <cassert>
#include <cstring>

#include "common/little_endian.h"

namespace tobrane::squish {

namespace {

// Where the index record of a message lies, found by binary search over the
// file's records (they rise by UMSGID), one read per step.
Status find_index_position(AreaFiles& files, uint32_t umsgid, uint32_t ofs, uint64_t* position) {
  uint64_t low = 0;
  uint64_t high = files.view().num_msg;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    uint8_t raw[INDEX_RECORD_SIZE];
    Status status = files.index().read_exact(middle * INDEX_RECORD_SIZE, raw, sizeof raw);
    if (!status.ok()) return status;
    const IndexRecord record = decode_index_record(raw);
    if (record.umsgid == umsgid) {
      if (record.ofs != ofs) break;
      *position = middle;
      return Status::success();
    }
    if (record.umsgid < umsgid) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return Status(StatusCode::not_found, files.base_path() + ": message " + std::to_string(umsgid) + " is gone");
}

}  // namespace

bool HeaderChange::apply(MessageHeader& stored) const {
  if ((stored.attr & must_have) != must_have || (stored.attr & must_lack) != 0) return false;
  stored.attr |= add_bits;
  return true;
}

namespace {

// Writes the header's new bytes in place (when they differ) and then the
// index record's hash (when it changes), in the order of invariant 4. A
// failed write may have written part of its bytes: each one is undone.
Status write_header_change(AreaFiles& files, uint64_t position, uint32_t ofs,
                           const std::array<uint8_t, MESSAGE_HEADER_SIZE>& stored, uint32_t stored_hash_value,
                           const std::array<uint8_t, MESSAGE_HEADER_SIZE>& bytes, uint32_t hash)
    TOBRANE_REQUIRES(files) {
  files.assert_locked();
  File& data = files.data();
  const uint64_t header_at = uint64_t{ofs} + FRAME_HEADER_SIZE;
  // Invariant 4: the 238 bytes lie inside the frames the base describes.
  assert(header_at + MESSAGE_HEADER_SIZE <= files.view().end_frame);
  const bool header_differs = bytes != stored;
  Status status;
  if (header_differs) status = data.write_at(header_at, bytes.data(), bytes.size());
  // The index record holds the hash of the header as stored; it is written
  // when the change gives another one.
  if (status.ok() && hash != stored_hash_value) {
    const uint64_t hash_at = position * INDEX_RECORD_SIZE + index_offset::HASH;
    uint8_t stored_hash[4];
    uint8_t new_hash[4];
    put_u32(new_hash, hash);
    status = files.index().read_exact(hash_at, stored_hash, sizeof stored_hash);
    if (status.ok()) {
      status = files.index().write_at(hash_at, new_hash, sizeof new_hash);
      if (!status.ok()) files.index().write_at(hash_at, stored_hash, sizeof stored_hash);
    }
  }
  if (!status.ok() && header_differs) data.write_at(header_at, stored.data(), stored.size());
  return status;
}

Status change_locked(AreaFiles& files, Reader& reader, MessageLocation& message, const HeaderChange& change,
                     bool* applied) TOBRANE_REQUIRES(files) {
  // Where its index record lies, found again when the base moved since the
  // message was located.
  uint64_t position = uint64_t{message.number} - 1;
  Status status;
  if (message.position_valid_while != files.epoch()) {
    status = find_index_position(files, message.umsgid, message.ofs, &position);
    if (!status.ok()) return status;
  }
  // The header as stored now, read under the lock: another program may have
  // changed it since the caller read it, and every change of its stays.
  MessageLocation now;
  status = reader.read_location(files, message.ofs, message.umsgid, true, &now);
  if (!status.ok()) return status;
  message.frame = now.frame;
  message.header_bytes = now.header_bytes;

  MessageHeader header = decode_message_header(now.header_bytes.data());
  const uint32_t old_hash = index_hash(header);
  if (!change.apply(header)) return Status::success();
  header.attr |= ATTR_UMSGID_VALID;
  header.umsgid = message.umsgid;
  std::array<uint8_t, MESSAGE_HEADER_SIZE> bytes;
  encode_message_header(header, bytes.data());
  status = write_header_change(files, position, message.ofs, now.header_bytes, old_hash, bytes, index_hash(header));
  if (!status.ok()) return status;
  *applied = true;
  message.header_bytes = bytes;
  return Status::success();
}

}  // namespace

Status change_header(AreaFiles& files, Reader& reader, MessageLocation& message, const HeaderChange& change,
                     bool* applied) {
  *applied = false;
  if (!files.writable()) return Status(StatusCode::read_only, files.base_path() + " was opened read-only");
  AreaLock lock(files);
  if (!lock.status().ok()) return lock.status();
  return change_locked(files, reader, message, change, applied);
}

Status read_high_water(AreaFiles& files, Numbering& numbering, uint32_t* number) {
  *number = 0;
  // The mark as stored now; readers do not lock.
  std::array<uint8_t, BASE_HEADER_SIZE> bytes;
  uint32_t stored = files.view().high_water;
  if (files.read_base_header(&bytes).ok()) stored = get_u32(bytes.data() + base_offset::HIGH_WATER);
  if (stored == 0) return Status::success();
  return numbering.last_at_or_below(files, stored, number);
}

Status write_high_water(AreaFiles& files, Numbering& numbering, uint32_t number) {
  if (!files.writable()) return Status(StatusCode::read_only, files.base_path() + " was opened read-only");
  if (number > numbering.count()) {
    return Status(StatusCode::invalid_argument, files.base_path() + " has no message " + std::to_string(number));
  }
  uint32_t value = 0;
  if (number > 0) {
    const Numbering::Entry* entry = nullptr;
    Status status = numbering.find(files, number, &entry);
    if (!status.ok()) return status;
    if (entry == nullptr) return Status(StatusCode::not_found, files.index().path() + " no longer holds that record");
    value = entry->umsgid;
  }
  AreaLock lock(files);
  if (!lock.status().ok()) return lock.status();
  uint8_t raw[4];
  put_u32(raw, value);
  Status status = files.data().write_at(base_offset::HIGH_WATER, raw, sizeof raw);
  if (!status.ok()) {
    // It may have written part of the mark.
    files.data().write_at(base_offset::HIGH_WATER, files.view_bytes().data() + base_offset::HIGH_WATER, sizeof raw);
    return status;
  }
  files.adopt_own_dword(base_offset::HIGH_WATER, value);
  return Status::success();
}

}  // namespace tobrane::squish
