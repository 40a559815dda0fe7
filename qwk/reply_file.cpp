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

bool ReplyFile::take(const std::string& packet_id, FileEnv* env) {
  name_ = reply_name(packet_id);
  // A file removed or replaced while we waited for its lock is not the one
  // another run will lock: open what the name holds now and lock again.
  for (int attempt = 0;; ++attempt) {
    file_.close();
    if (!File::open(name_, File::Mode::create_or_open_no_follow, &file_, nullptr, env).ok()) return false;
    if (!file_.lock_first_byte().ok()) {
      file_.close();
      return false;
    }
    if (file_.still_at(name_)) break;
    if (attempt == 3) {
      file_.close();
      return false;
    }
  }
  uint64_t size = 1;
  made_empty_ = file_.size(&size).ok() && size == 0;
  if (!journal_.open(ReplyJournal::name_for(name_), env).ok()) {
    release();
    return false;
  }
  return true;
}

bool ReplyFile::prepare(const std::string& packet_id) {
  uint64_t size = 0;
  if (!file_.size(&size).ok()) return false;
  whole_end_ = 0;
  if (size > 0 && !read_existing(packet_id, size)) return false;
  if (size > whole_end_ && !file_.truncate(whole_end_).ok()) return false;
  prepared_ = true;
  return true;
}

bool ReplyFile::make_ready(const std::string& packet_id) {
  if (names_synced_) return true;
  // The block needs no sync of its own: the replies' sync takes it to the
  // disk before any mark, and until then a block lost to zeros is mended by
  // settling, or the file made anew.
  if (whole_end_ == 0) {
    const QwkBlock block = packet_id_block(packet_id);
    if (!file_.write_at(0, block.data(), block.size()).ok()) {
      cut_to(0);
      return false;
    }
    whole_end_ = QWK_BLOCK_SIZE;
  }
  names_synced_ = sync_folder_of(name_, file_.env()).ok();
  return names_synced_;
}

std::optional<ReplyIdentity> ReplyFile::identity(const std::string& packet_id) {
  // Once prepared, the file begins with the packet id block; the block
  // before the next reply is that one or the last of a whole reply.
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

bool ReplyFile::cut_to(uint64_t end) {
  if (!file_.truncate(end).ok()) return false;
  whole_end_ = end;
  pending_end_ = end;
  return true;
}

void ReplyFile::release() {
  if (!file_.is_open()) return;
  // While a journal names the file, the file stays.
  const bool clear = journal_.close_and_remove();
  uint64_t size = QWK_BLOCK_SIZE + 1;
  if (clear && made_empty_ && file_.size(&size).ok() && size <= QWK_BLOCK_SIZE) remove_file(name_, file_.env());
  file_.close();
}

// Walks an existing file: the packet id block, then messages whose header
// block is sound, to whole_end_, the end of the last whole one. Behind it
// may lie only what an interrupted write leaves: less than a block, or a
// message whose blocks did not all arrive (the packet id block itself may
// be such a part). Anything else is no reply file of ours and is not
// touched.
bool ReplyFile::read_existing(const std::string& packet_id, uint64_t size) {
  const QwkBlock id_block = packet_id_block(packet_id);
  QwkBlock block;
  const std::size_t start = std::min<uint64_t>(size, QWK_BLOCK_SIZE);
  if (!file_.read_exact(0, block.data(), start).ok()) return false;
  // Zeros only, no longer than the packet id block: a new file's size
  // reached the disk before its first page did, and nothing else was
  // written behind it (that waits for the block's sync). It is made anew.
  if (size == start && std::all_of(block.begin(), block.begin() + start, [](uint8_t b) { return b == 0; })) {
    return true;
  }
  if (std::memcmp(block.data(), id_block.data(), start) != 0) return false;
  // Part of the packet id block only: the run that wrote it was interrupted.
  if (start < QWK_BLOCK_SIZE) return true;
  uint64_t at = QWK_BLOCK_SIZE;
  while (size - at >= QWK_BLOCK_SIZE) {
    if (!file_.read_exact(at, block.data(), block.size()).ok()) return false;
    const std::size_t blocks = header_blocks(block);
    if (blocks < 2) return false;
    if (blocks * QWK_BLOCK_SIZE > size - at) break;
    at += blocks * QWK_BLOCK_SIZE;
  }
  whole_end_ = at;
  return true;
}

}  // namespace tobrane
