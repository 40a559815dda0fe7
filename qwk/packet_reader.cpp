// The import's reader of MESSAGES.DAT: large reads into a buffer the size of
// which keeps it in the cache, bodies decoded as they are copied out.
#include "qwk/packet_reader.h"

#include <algorithm>
#include <cstring>

#include "qwk/fields.h"
#include "qwk/layout.h"

namespace tobrane {

namespace {
// The read size: large enough that reads cost few system calls, small enough
// that the buffer is still in the cache when the next read fills it (a
// larger one made the kernel's copy into it the import's largest cost).
constexpr std::size_t PIECE = 64 * 1024;
}  // namespace

PacketReader::PacketReader(std::FILE* file) : file_(file), buffer_(PIECE) {}

bool PacketReader::fill() {
  at_ = 0;
  end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  return end_ > 0;
}

template <typename Copy>
std::size_t PacketReader::take(uint8_t* to, std::size_t size, Copy copy) {
  std::size_t got = 0;
  while (got < size) {
    if (at_ == end_) {
      // What is left of a large body goes straight to its place.
      if (size - got >= buffer_.size()) {
        const std::size_t read = std::fread(to + got, 1, size - got, file_);
        copy(to + got, to + got, read);
        got += read;
        break;
      }
      if (!fill()) break;
    }
    const std::size_t n = std::min(size - got, end_ - at_);
    copy(buffer_.data() + at_, to + got, n);
    at_ += n;
    got += n;
  }
  return got;
}

bool PacketReader::read_block(uint8_t* block) {
  return take(block, QWK_BLOCK_SIZE, [](const uint8_t* from, uint8_t* to, std::size_t n) {
           if (from != to) std::memcpy(to, from, n);
         }) == QWK_BLOCK_SIZE;
}

std::size_t PacketReader::read_body(uint8_t* to, std::size_t size, bool* nul) {
  return take(to, size, [nul](const uint8_t* from, uint8_t* into, std::size_t n) {
    if (decode_line_ends(from, into, n)) *nul = true;
  });
}

std::size_t PacketReader::skip(std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    if (at_ == end_ && !fill()) break;
    const std::size_t n = std::min(size - got, end_ - at_);
    at_ += n;
    got += n;
  }
  return got;
}

}  // namespace tobrane
