// An area's console texts while they wait to be printed: the progress count
// of every message read and the lines between them. A scan prints one count
// per message, so a run of consecutive counts is held as its first number and
// its length, and the bytes are made when the texts are written: an area
// waiting behind others holds a few bytes per line printed, not per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tobrane {

class ConsoleTexts {
 public:
  // The count of value, as format_count prints it.
  void add_count(int value);
  void add(std::string_view text);

  // The bytes the texts make when written.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Back to the first size bytes. REQUIRES: size is where an earlier add
  // ended (or 0).
  void cut(std::size_t size);
  void clear() { cut(0); }
  // Writes the texts to stream (they stay held).
  void write(std::FILE* stream) const;

 private:
  // Literal bytes (from the piece before's end up to literal_end), then
  // count consecutive counts from first.
  struct Piece {
    uint32_t literal_end = 0;
    int32_t first = 0;
    uint32_t count = 0;
  };

  std::size_t literal_start(std::size_t piece) const { return piece == 0 ? 0 : pieces_[piece - 1].literal_end; }

  std::string literals_;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

}  // namespace tobrane
