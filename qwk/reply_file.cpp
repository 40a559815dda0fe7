#include "qwk/reply_file.h"

#include <algorithm>
#include <cstring>

namespace tobrane {

namespace {

// The `blocks` field of a header block as we write it (left-aligned digits,
// then blanks); 0 when it is not such a number.
std::size_t header_blocks(const QwkBlock& header) {
  std::size_t blocks = 0;
  std::size_t at = qwk_field::BLOCKS.offset;
  const std::size_t end = at + qwk_field::BLOCKS.width;
  for (; at < end && header[at] >= '0' && header[at] <= '9'; ++at) blocks = blocks * 10 + (header[at] - '0');
  if (at == qwk_field::BLOCKS.offset) return 0;
  for (; at < end; ++at) {
    if (header[at] != QWK_BLANK) return 0;
  }
  return blocks;
}

}  // namespace

QwkBlock packet_id_block(const std::string& packet_id) {
  QwkBlock block;
  block.fill(QWK_BLANK);
  const std::size_t length = std::min(packet_id.size(), PACKET_ID_LENGTH);
  std::memcpy(block.data(), packet_id.data(), length);
  return block;
}

ReplyStatus ReplyFile::take(const std::string& packet_id, FileEnv* env) {
  TOBRANE_CHECK(phase_ == ReplyPhase::closed);
  name_ = reply_name(packet_id);
  // A file removed or replaced while we waited for its lock is not the one
  // another run will lock: open what the name holds now and lock again.
  for (int attempt = 0;; ++attempt) {
    file_.close();
    if (Status opened = File::open(name_, File::Mode::create_or_open_no_follow, &file_, nullptr, env); !opened.ok()) {
      return in_reply(opened);
    }
    if (Status locked = file_.lock_first_byte(LockKind::reply_file); !locked.ok()) {
      file_.close();
      return in_reply(locked);
    }
    if (file_.still_at(name_)) break;
    if (attempt == 3) {
      file_.close();
      return in_reply(Status(StatusCode::busy, name_ + " was replaced each time its lock was had"));
    }
  }
  uint64_t size = 1;
  empty_when_taken_ = file_.size(&size).ok() && size == 0;
  if (Status opened = journal_.open(ReplyJournal::name_for(name_), env); !opened.ok()) {
    release();
    return in_journal(opened);
  }
  move_to(REPLY_MOVES, phase_, ReplyPhase::taken);
  return {};
}

void ReplyFile::settled() {
  TOBRANE_CHECK(journal_.is_clear());
  move_to(REPLY_MOVES, phase_, ReplyPhase::settled);
}

ReplyStatus ReplyFile::prepare(const std::string& packet_id) {
  TOBRANE_CHECK(phase_ == ReplyPhase::settled);
  uint64_t size = 0;
  if (Status sized = file_.size(&size); !sized.ok()) return in_reply(sized);
  whole_end_ = 0;
  if (size > 0) {
    if (ReplyStatus read = read_existing(packet_id, size); !read.ok()) return read;
  }
  if (size > whole_end_) {
    if (Status cut = file_.truncate(whole_end_); !cut.ok()) return in_reply(cut);
  }
  move_to(REPLY_MOVES, phase_, ReplyPhase::prepared);
  return {};
}

ReplyStatus ReplyFile::make_ready(const std::string& packet_id) {
  if (phase_ != ReplyPhase::prepared) {
    TOBRANE_CHECK(phase_ == ReplyPhase::ready || in_transaction());
    return {};
  }
  // The block needs no sync of its own: the replies' sync takes it to the
  // disk before any mark, and until then a block lost to zeros is mended by
  // settling, or the file made anew.
  if (whole_end_ == 0) {
    const QwkBlock block = packet_id_block(packet_id);
    if (Status written = file_.write_at(0, block.data(), block.size()); !written.ok()) {
      cut_to(0);
      return in_reply(written);
    }
    whole_end_ = QWK_BLOCK_SIZE;
  }
  if (Status synced = sync_folder_of(name_, file_.env()); !synced.ok()) return in_reply(synced);
  move_to(REPLY_MOVES, phase_, ReplyPhase::ready);
  return {};
}

std::optional<ReplyIdentity> ReplyFile::identity(const std::string& packet_id) {
  // Once ready, the file begins with the packet id block; the block before
  // the next reply is that one or the last of a whole reply.
  TOBRANE_CHECK(phase_ == ReplyPhase::ready || in_transaction());
  ReplyIdentity identity;
  const QwkBlock block = packet_id_block(packet_id);
  static_assert(sizeof(block) == REPLY_FIRST_BLOCK);
  std::memcpy(identity.first_block.data(), block.data(), block.size());
  const uint64_t base = pending_end();
  if (base < QWK_BLOCK_SIZE) return std::nullopt;
  QwkBlock before = block;
  if (base > QWK_BLOCK_SIZE && !file_.read_exact(base - QWK_BLOCK_SIZE, before.data(), before.size()).ok()) {
    return std::nullopt;
  }
  identity.before_base = checksum(before.data(), before.size());
  return identity;
}

void ReplyFile::begin_transaction() {
  move_to(REPLY_MOVES, phase_, ReplyPhase::writing);
  pending_end_ = whole_end_;
  transaction_entries_ = 0;
  whole_entries_ = 0;
}

void ReplyFile::add_to_transaction(uint64_t end, uint32_t entries) {
  TOBRANE_CHECK(phase_ == ReplyPhase::writing && end >= pending_end_);
  pending_end_ = end;
  transaction_entries_ += entries;
  whole_entries_ = transaction_entries_;
}

void ReplyFile::written_to(uint32_t whole) {
  TOBRANE_CHECK(phase_ == ReplyPhase::writing);
  whole_entries_ = std::min(whole, transaction_entries_);
}

ReplyStatus ReplyFile::begin_marking() {
  TOBRANE_CHECK(phase_ == ReplyPhase::writing);
  if (Status synced = file_.sync(); !synced.ok()) return in_reply(synced);
  if (Status marking = journal_.begin_marking(whole_entries_, journal_.area_end(0)); !marking.ok()) {
    return in_journal(marking);
  }
  move_to(REPLY_MOVES, phase_, ReplyPhase::marking);
  return {};
}

void ReplyFile::grow_to(uint64_t end) {
  TOBRANE_CHECK(phase_ == ReplyPhase::marking && end >= whole_end_ && end <= pending_end_);
  whole_end_ = end;
  check_ends();
}

void ReplyFile::end_transaction() { move_to(REPLY_MOVES, phase_, ReplyPhase::ready); }

ReplyStatus ReplyFile::cut_to(uint64_t end) {
  TOBRANE_CHECK(phase_ != ReplyPhase::closed);
  if (Status cut = file_.truncate(end); !cut.ok()) return in_reply(cut);
  // Within a transaction, only the marks make replies whole.
  whole_end_ = in_transaction() ? std::min(whole_end_, end) : end;
  pending_end_ = end;
  check_ends();
  return {};
}

void ReplyFile::release() {
  phase_ = ReplyPhase::closed;
  if (!file_.is_open()) return;
  // While a journal names the file, the file stays.
  const bool clear = journal_.close_and_remove();
  uint64_t size = QWK_BLOCK_SIZE + 1;
  if (clear && empty_when_taken_ && file_.size(&size).ok() && size <= QWK_BLOCK_SIZE) remove_file(name_, file_.env());
  file_.close();
}

// Walks an existing file: the packet id block, then messages whose header
// block is sound, to whole_end_, the end of the last whole one. Behind it
// may lie only what an interrupted write leaves: less than a block, or a
// message whose blocks did not all arrive (the packet id block itself may
// be such a part). Anything else is no reply file of ours and is not
// touched.
ReplyStatus ReplyFile::read_existing(const std::string& packet_id, uint64_t size) {
  const QwkBlock id_block = packet_id_block(packet_id);
  QwkBlock block;
  const std::size_t start = std::min<uint64_t>(size, QWK_BLOCK_SIZE);
  if (Status read = file_.read_exact(0, block.data(), start); !read.ok()) return in_reply(read);
  // Zeros only, no longer than the packet id block: a new file's size
  // reached the disk before its first page did, and nothing else was
  // written behind it (that waits for the block's sync). It is made anew.
  if (size == start && std::all_of(block.begin(), block.begin() + start, [](uint8_t b) { return b == 0; })) {
    return {};
  }
  if (std::memcmp(block.data(), id_block.data(), start) != 0) return not_ours(packet_id);
  // Part of the packet id block only: the run that wrote it was interrupted.
  if (start < QWK_BLOCK_SIZE) return {};
  uint64_t at = QWK_BLOCK_SIZE;
  while (size - at >= QWK_BLOCK_SIZE) {
    if (Status read = file_.read_exact(at, block.data(), block.size()); !read.ok()) return in_reply(read);
    const std::size_t blocks = header_blocks(block);
    if (blocks < 2) return not_ours(packet_id);
    if (blocks * QWK_BLOCK_SIZE > size - at) break;
    at += blocks * QWK_BLOCK_SIZE;
  }
  whole_end_ = at;
  return {};
}

ReplyStatus ReplyFile::not_ours(const std::string& packet_id) const {
  return in_reply(Status(StatusCode::corrupt, name_ + " holds no replies of packet id " + packet_id));
}

}  // namespace tobrane
