// Reading MESSAGES.DAT for the import: whole header blocks, and bodies with
// their line ends decoded on the way from the file to where they are stored.
// The file is read in large pieces into one small buffer that stays in the
// processor's cache; a body larger than the buffer is read straight into its
// place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace tobrane {

class PacketReader {
 public:
  // The stream is best unbuffered: this reader makes the large reads itself.
  explicit PacketReader(std::FILE* file);
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // Reads one whole block; false when no whole block came (end of file or error).
  bool read_block(uint8_t* block);
  // Reads up to size bytes of a body into to, each QWK line end turned into a
  // carriage return; fewer only at the end of the file or on an error. Sets
  // *nul when a NUL was among them, and leaves it as it was otherwise.
  std::size_t read_body(uint8_t* to, std::size_t size, bool* nul);
  // Passes over up to size bytes; returns how many there were.
  std::size_t skip(std::size_t size);
  // A read of the file failed (not its end).
  bool failed() const { return std::ferror(file_) != 0; }

 private:
  // Up to size bytes from the buffer, refilled when empty, through copy(from, to, n).
  template <typename Copy>
  std::size_t take(uint8_t* to, std::size_t size, Copy copy);
  bool fill();

  std::FILE* file_;
  std::vector<uint8_t> buffer_;
  std::size_t at_ = 0;   // the next byte of buffer_ to hand out
  std::size_t end_ = 0;  // bytes of buffer_ read from the file
};

}  // namespace tobrane
