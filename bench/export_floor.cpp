// The durable floor of an export: what `tobrane OUT` cannot leave out for
// the messages that are due, with none of its own work (no lock, no
// selection beyond the attributes, no reply encoding, no settling). For each
// area in configuration order it reads the .sqd once, front to back in
// 128 KiB reads, and for each due message makes a reply of the same size as the
// export's (a 128-byte header block and the text in whole blocks, with the
// count of blocks where a reply's header block holds it), written
// to the reply file in pieces of up to 512 KiB. The replies go in
// transactions of the export's bounds (16 MiB or 32,768 replies), each
// committed as the export's transaction must be:
//
//   1. the record naming the transaction and its replies (identity, each
//      reply's UMSGID and length) written to the journal;
//   2. the replies synced;
//   3. the marking record written and the journal synced (which makes the
//      record of step 1 durable too);
//   4. area by area: for each message a 12-byte record in the journal, not
//      synced, then its header rewritten in place marked exported; the
//      area's high-water mark once its last message is marked; the area
//      synced; then a small record naming the area marked, synced.
//
// After the last transaction the journal is cleared durably (cut to nothing
// and synced) and removed; the reply file's name was made durable when it
// was made at the first due message (the folder synced). With every message
// due, the areas end as the export leaves them: every message sent, the
// high-water mark at the last message. With none due, it reads the .sqd
// files and nothing else.
//
//   export_floor DIR
//
// DIR holds Tobrane.Cfg and the areas it names (paths relative to DIR), as
// tobrane_bench prepares them; the replies go to DIR/FLOOR.MSG, which must
// not exist.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "config/area_config.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish_format.h"
#include "qwk/due.h"
#include "qwk/reply_journal.h"

namespace {

using namespace tobrane;
using namespace tobrane::squish;

constexpr std::size_t READ_SIZE = 128 * 1024;
constexpr std::size_t REPLY_PIECE = 512 * 1024;
constexpr std::size_t BLOCK = 128;
constexpr uint64_t TRANSACTION_MAX_BYTES = 16 * 1024 * 1024;
constexpr std::size_t TRANSACTION_MAX_REPLIES = 32768;

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void write_at(int fd, const void* bytes, std::size_t size, uint64_t at, const char* what) {
  if (pwrite(fd, bytes, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) fail(what);
}

void sync_file(int fd, const char* what) {
  if (fdatasync(fd) != 0) fail(what);
}

// An area's .sqd read front to back: the bytes of [offset, offset + size)
// while offsets only grow, read ahead in READ_SIZE pieces.
class SequentialReader {
 public:
  explicit SequentialReader(int fd) : fd_(fd) {}

  // Null when the file ends before offset + size.
  const uint8_t* at(uint64_t offset, std::size_t size) {
    if (offset < start_) fail("frames out of order");
    if (offset + size > start_ + length_) {
      const std::size_t keep = offset < start_ + length_ ? static_cast<std::size_t>(start_ + length_ - offset) : 0;
      if (keep > 0) std::memmove(buffer_.data(), buffer_.data() + (offset - start_), keep);
      start_ = offset;
      length_ = keep;
      while (length_ < size) {
        if (buffer_.size() < length_ + READ_SIZE) buffer_.resize(length_ + READ_SIZE);
        const ssize_t got = pread(fd_, buffer_.data() + length_, READ_SIZE, static_cast<off_t>(start_ + length_));
        if (got < 0) fail("read");
        if (got == 0) return nullptr;
        length_ += static_cast<std::size_t>(got);
      }
    }
    return buffer_.data() + (offset - start_);
  }

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
  uint64_t start_ = 0;  // the file offset of buffer_[0]
  std::size_t length_ = 0;
};

struct Area {
  std::string path;  // of the .sqd
  int fd = -1;
};

// A message whose reply is in the transaction: where its header lies and
// the header as it is to be stored.
struct Mark {
  std::size_t area = 0;
  uint64_t header_at = 0;
  uint8_t header[MESSAGE_HEADER_SIZE];
};

class Floor {
 public:
  explicit Floor(const std::string& dir) : dir_(dir) {}
  ~Floor() {
    for (const Area& area : areas_) close(area.fd);
    if (reply_ >= 0) close(reply_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  void make_reply_file() {
    reply_ = open((dir_ + "/FLOOR.MSG").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (reply_ < 0) fail(dir_ + "/FLOOR.MSG");
    journal_ = open((dir_ + "/FLOOR.MSG.journal").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (journal_ < 0) fail(dir_ + "/FLOOR.MSG.journal");
    // The packet id block, and the new file's name on the disk.
    std::vector<uint8_t> first(BLOCK, ' ');
    std::memcpy(first.data(), "FLOOR", 5);
    append_reply(first.data(), first.size());
    const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0 || fsync(folder) != 0) fail(dir_);
    close(folder);
  }

  void export_area(const std::string& base) {
    Area area;
    area.path = dir_ + "/" + base + ".sqd";
    area.fd = open(area.path.c_str(), O_RDWR);
    if (area.fd < 0) fail(area.path);
    areas_.push_back(area);
    const std::size_t index = areas_.size() - 1;
    SequentialReader data(area.fd);
    const uint8_t* base_header = data.at(0, BASE_HEADER_SIZE);
    if (base_header == nullptr) fail(area.path + ": no base header");
    uint64_t frame = get_u32(base_header + base_offset::BEGIN_FRAME);
    uint32_t last_umsgid = 0;
    while (frame != 0) {
      const uint8_t* head = data.at(frame, FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE);
      if (head == nullptr) fail(area.path + ": frame past the end");
      const uint64_t next = get_u32(head + frame_offset::NEXT_FRAME);
      const uint32_t msg_length = get_u32(head + frame_offset::MSG_LENGTH);
      const uint32_t clen = get_u32(head + frame_offset::CLEN);
      if (get_u16(head + frame_offset::FRAME_TYPE) != FRAME_MESSAGE || msg_length < MESSAGE_HEADER_SIZE + clen) {
        fail(area.path + ": not a message frame");
      }
      const uint64_t header_at = frame + FRAME_HEADER_SIZE;
      const std::size_t text_length = msg_length - MESSAGE_HEADER_SIZE - clen;
      const uint8_t* header = data.at(header_at, msg_length);
      if (header == nullptr) fail(area.path + ": text past the end");
      const uint8_t* text = header + MESSAGE_HEADER_SIZE + clen;
      frame = next;
      last_umsgid = get_u32(header + message_header_offset::UMSGID);
      if (!is_due(get_u32(header + message_header_offset::ATTR))) continue;
      if (reply_ < 0) make_reply_file();
      const std::size_t reply_size = BLOCK + (text_length + BLOCK - 1) / BLOCK * BLOCK;
      if (!marks_.empty() &&
          (in_transaction_ + reply_size > TRANSACTION_MAX_BYTES || marks_.size() == TRANSACTION_MAX_REPLIES)) {
        commit();
      }
      add_reply(index, header_at, header, text, text_length);
    }
    high_water_.push_back(last_umsgid);
  }

  // The last transaction, and the journal cleared for good.
  void finish() {
    if (!marks_.empty()) commit();
    if (journal_ < 0) return;
    if (ftruncate(journal_, 0) != 0) fail("journal truncate");
    sync_file(journal_, "journal sync");
    close(journal_);
    if (unlink((dir_ + "/FLOOR.MSG.journal").c_str()) != 0) fail("journal unlink");
  }

  std::size_t transactions() const { return transactions_; }

 private:
  void add_reply(std::size_t area, uint64_t header_at, const uint8_t* header, const uint8_t* text, std::size_t length) {
    const std::size_t start = piece_.size();
    const std::size_t blocks = 1 + (length + BLOCK - 1) / BLOCK;
    piece_.resize(start + blocks * BLOCK, ' ');
    // A header block of names and subject, and its count of blocks where a
    // reply's header has it.
    std::memcpy(piece_.data() + start, header + message_header_offset::FROM, 116);
    char count[24];
    std::snprintf(count, sizeof count, "%-6zu", blocks);
    std::memcpy(piece_.data() + start + 116, count, 6);
    std::memcpy(piece_.data() + start + BLOCK, text, length);
    in_transaction_ += piece_.size() - start;
    Mark mark;
    mark.area = area;
    mark.header_at = header_at;
    std::memcpy(mark.header, header, MESSAGE_HEADER_SIZE);
    put_u32(mark.header + message_header_offset::ATTR, get_u32(header) | EXPORTED);
    marks_.push_back(mark);
    lengths_.push_back(static_cast<uint32_t>(piece_.size() - start));
    if (piece_.size() >= REPLY_PIECE) write_piece();
  }

  void write_piece() {
    append_reply(piece_.data(), piece_.size());
    piece_.clear();
  }

  void append_reply(const uint8_t* bytes, std::size_t size) {
    write_at(reply_, bytes, size, reply_end_, "reply write");
    reply_end_ += size;
  }

  // A record of the journal: its bytes and a CRC-32 of them.
  void append_record(std::vector<uint8_t>& record) {
    const std::size_t body = record.size();
    record.resize(body + 4);
    put_u32(record.data() + body, checksum(record.data(), body));
    write_at(journal_, record.data(), record.size(), journal_end_, "journal write");
    journal_end_ += record.size();
  }

  void commit() {
    write_piece();
    // 1. The record naming the transaction: where its replies begin, the
    // reply file's identity and first block, each reply's UMSGID and length.
    std::vector<uint8_t> record(4 + 8 + 16 + BLOCK + 4 + marks_.size() * 8);
    std::memcpy(record.data(), "TBJ2", 4);
    const uint64_t base = reply_end_ - in_transaction_;
    put_u32(record.data() + 4, static_cast<uint32_t>(base));
    put_u32(record.data() + 8, static_cast<uint32_t>(base >> 32));
    put_u32(record.data() + 28 + BLOCK, static_cast<uint32_t>(marks_.size()));
    for (std::size_t i = 0; i < marks_.size(); ++i) {
      uint8_t* entry = record.data() + 32 + BLOCK + i * 8;
      put_u32(entry, get_u32(marks_[i].header + message_header_offset::UMSGID));
      put_u32(entry + 4, lengths_[i]);
    }
    append_record(record);
    // 2. The replies on the disk.
    sync_file(reply_, "reply sync");
    // 3. The marking record, and with it the one before.
    std::vector<uint8_t> marking(4 + 8);
    std::memcpy(marking.data(), "TBJN", 4);
    append_record(marking);
    sync_file(journal_, "journal sync");
    // 4. The marks, area by area.
    std::size_t i = 0;
    while (i < marks_.size()) {
      const std::size_t area = marks_[i].area;
      const int fd = areas_[area].fd;
      for (; i < marks_.size() && marks_[i].area == area; ++i) {
        std::vector<uint8_t> mark(4 + 4);
        std::memcpy(mark.data(), "TBJK", 4);
        put_u32(mark.data() + 4, static_cast<uint32_t>(i));
        append_record(mark);
        write_at(fd, marks_[i].header, MESSAGE_HEADER_SIZE, marks_[i].header_at, "header write");
      }
      // An area whose scan ended (it is not the last one being read) gets its
      // high-water mark with its last marks.
      if (area < high_water_.size()) {
        uint8_t raw[4];
        put_u32(raw, high_water_[area]);
        write_at(fd, raw, sizeof raw, base_offset::HIGH_WATER, "high-water write");
      }
      sync_file(fd, "area sync");
      std::vector<uint8_t> marked(4 + 2 + areas_[area].path.size());
      std::memcpy(marked.data(), "TBJA", 4);
      put_u16(marked.data() + 4, static_cast<uint16_t>(areas_[area].path.size()));
      std::memcpy(marked.data() + 6, areas_[area].path.data(), areas_[area].path.size());
      append_record(marked);
      sync_file(journal_, "journal sync");
    }
    marks_.clear();
    lengths_.clear();
    in_transaction_ = 0;
    ++transactions_;
  }

  std::string dir_;
  int reply_ = -1;
  int journal_ = -1;
  uint64_t reply_end_ = 0;
  uint64_t journal_end_ = 0;
  std::vector<Area> areas_;
  std::vector<uint32_t> high_water_;  // of each area read to its end
  std::vector<uint8_t> piece_;        // replies not written yet
  std::vector<Mark> marks_;           // of the transaction
  std::vector<uint32_t> lengths_;     // of its replies
  uint64_t in_transaction_ = 0;       // bytes of its replies
  std::size_t transactions_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: export_floor DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  SystemEnv env;
  AreaList areas;
  if (load_areas(areas, (dir + "/Tobrane.Cfg").c_str(), env) != LOAD_AREAS_OK) fail(dir + "/Tobrane.Cfg");
  Floor floor(dir);
  for (const AreaEntry& entry : areas) floor.export_area(entry.path);
  floor.finish();
  std::printf("%zu transactions\n", floor.transactions());
  return 0;
}
