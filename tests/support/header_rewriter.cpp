/*
 * Edits a stored message header in place: the index record gives the frame's offset, and the
 * header behind the frame header is decoded, passed to a callback and encoded again. Opening comes
 * first and fixes the message count that rewrites are checked against. Each rewrite holds the data
 * file's lock from reading the index record to the last write, so that one lock covers both files.
 */
#include "tests/support/header_rewriter.h"

#include <array>

#include "common/little_endian.h"
#include "msgbase/squish_format.h"

namespace tobrane::test {

Status HeaderRewriter::open(const std::string& base, HeaderRewriter* out) {
  Status status = File::open(base + ".sqd", File::Mode::read_write, &out->data_, nullptr, &out->env_);
  if (status.ok()) status = File::open(base + ".sqi", File::Mode::read_write, &out->index_, nullptr, &out->env_);
  uint64_t size = 0;
  if (status.ok()) status = out->index_.size(&size);
  if (!status.ok()) return status;
  // The division drops a partial record at the end. The count isn't refreshed, so rewrite refuses
  // messages appended after the open.
  out->count_ = static_cast<uint32_t>(size / squish::INDEX_RECORD_SIZE);
  return Status::success();
}

namespace {

// Held for one rewrite, as the engine holds it for one mark.
struct HeldLock {
  explicit HeldLock(File& locked) : file(locked), status(locked.lock_first_byte(LockKind::area)) {}
  ~HeldLock() {
    // A lock that was not obtained must not be released.
    if (status.ok()) file.unlock_first_byte(LockKind::area);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  File& file;
  const Status status;
};

}  // namespace

Status HeaderRewriter::rewrite(uint32_t number, const std::function<void(MessageHeader&)>& edit) {
  if (number == 0 || number > count_) {
    return Status(StatusCode::not_found, index_.path() + " has no record " + std::to_string(number));
  }
  const HeldLock lock(data_);
  if (!lock.status.ok()) return lock.status;
  // Widened before multiplying, so the offset can't wrap at 32 bits; message 1 gives 0.
  const uint64_t record_at = uint64_t{number - 1} * squish::INDEX_RECORD_SIZE;
  uint8_t record_bytes[squish::INDEX_RECORD_SIZE];
  Status status = index_.read_exact(record_at, record_bytes, sizeof record_bytes);
  if (!status.ok()) return status;
  const squish::IndexRecord record = squish::decode_index_record(record_bytes);
  const uint64_t header_at = uint64_t{record.ofs} + squish::FRAME_HEADER_SIZE;
  std::array<uint8_t, squish::MESSAGE_HEADER_SIZE> stored;
  status = data_.read_exact(header_at, stored.data(), stored.size());
  if (!status.ok()) return status;

  MessageHeader header = squish::decode_message_header(stored.data());
  edit(header);
  std::array<uint8_t, squish::MESSAGE_HEADER_SIZE> bytes;
  squish::encode_message_header(header, bytes.data());
  if (bytes != stored) status = data_.write_at(header_at, bytes.data(), bytes.size());
  const uint32_t hash = squish::index_hash(header);
  // Compared with the hash in the record, not one of the old header, so a stale hash is replaced
  // even when edit changes nothing. After a failed header write the index stays as it was.
  if (status.ok() && hash != record.hash) {
    uint8_t raw[4];
    put_u32(raw, hash);
    status = index_.write_at(record_at + squish::index_offset::HASH, raw, sizeof raw);
  }
  return status;
}

Status rewrite_header(const std::string& base, uint32_t number, const std::function<void(MessageHeader&)>& edit) {
  HeaderRewriter rewriter;
  Status status = HeaderRewriter::open(base, &rewriter);
  return status.ok() ? rewriter.rewrite(number, edit) : status;
}

}  // namespace tobrane::test
