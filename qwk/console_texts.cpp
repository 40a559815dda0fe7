/*
 * Holds console output as pieces, each some literal bytes followed by a run of consecutive counts,
 * and expands the counts only when writing. Literal bytes of all pieces share one string, where a
 * piece begins at the end of the one before, so pieces can be added or removed only at the back.
 * The running size is kept equal to the bytes that writing would produce, which lets a caller note
 * a size and later cut back to it.
 */
#include "qwk/console_texts.h"

#include <algorithm>
#include <cstdlib>

#include "qwk/console.h"

namespace tobrane {

namespace {

// The bytes of the counts of the values from first on, count of them:
// widths change only where the number of digits does.
std::size_t counts_size(int64_t first, uint64_t count) {
  std::size_t size = 0;
  const int64_t end = first + static_cast<int64_t>(count);
  // Each pass handles one stretch of equal width. From 99998, four counts take 2 * 10 + 2 * 11 =
  // 42 bytes; a count of zero gives 0.
  for (int64_t value = first; value < end;) {
    int64_t magnitude = value < 0 ? -value : value;
    // A negative value starts at 2 to include its sign.
    std::size_t length = value < 0 ? 2 : 1;
    int64_t power = 1;  // the lowest magnitude of length digits
    for (; magnitude >= power * 10; power *= 10) ++length;
    // The values of the same width: up to the next power of ten, or down to
    // the last negative one of as many digits.
    const int64_t same_until = value < 0 ? -power + 1 : power * 10;
    const int64_t upto = std::min(end, same_until);
    size += static_cast<std::size_t>(upto - value) * (std::max<std::size_t>(length, 5) + 5);
    value = upto;
  }
  return size;
}

}  // namespace

void ConsoleTexts::add_count(int value) {
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    // A piece still without counts takes this value as the start of its run, whatever the number.
    if (last.count == 0) {
      last.first = value;
    }
    // The sum is made in 64 bits, so a run that reaches the largest int does not overflow.
    if (last.count == 0 || int64_t{last.first} + last.count == value) {
      ++last.count;
      size_ += counts_size(value, 1);
      return;
    }
  }
  // Ending at the current literal size gives the new piece no literal bytes of its own.
  pieces_.push_back(Piece{static_cast<uint32_t>(literals_.size()), value, 1});
  size_ += counts_size(value, 1);
}

void ConsoleTexts::add(std::string_view text) {
  if (text.empty()) return;
  literals_.append(text);
  // Counts come after the literal within a piece, so text following counts needs a new piece,
  // while text following text extends the last one.
  if (pieces_.empty() || pieces_.back().count != 0) pieces_.push_back(Piece{});
  pieces_.back().literal_end = static_cast<uint32_t>(literals_.size());
  size_ += text.size();
}

void ConsoleTexts::cut(std::size_t size) {
  // Works from the back, dropping whole pieces until the cut falls inside one or at its end.
  while (size_ > size && !pieces_.empty()) {
    Piece& last = pieces_.back();
    const std::size_t literal = last.literal_end - literal_start(pieces_.size() - 1);
    const std::size_t piece_size = literal + counts_size(last.first, last.count);
    const std::size_t start = size_ - piece_size;
    if (start >= size) {
      // The literal bytes go first, since their start is looked up through the piece about to be
      // popped.
      literals_.resize(literal_start(pieces_.size() - 1));
      pieces_.pop_back();
      size_ = start;
      continue;
    }
    const std::size_t keep = size - start;
    if (keep <= literal) {
      literals_.resize(literal_start(pieces_.size() - 1) + keep);
      last.literal_end = static_cast<uint32_t>(literals_.size());
      last.count = 0;
    } else {
      // The most counts that fit in what is kept.
      uint32_t low = 0;
      uint32_t high = last.count;
      while (low < high) {
        // Rounding up makes middle at least low + 1, so the search ends. With 3 literal bytes,
        // counts from 7 and keep at 23, low ends at 2.
        const uint32_t middle = low + (high - low + 1) / 2;
        if (literal + counts_size(last.first, middle) <= keep) {
          low = middle;
        } else {
          high = middle - 1;
        }
      }
      last.count = low;
    }
    size_ = start + (last.literal_end - literal_start(pieces_.size() - 1)) + counts_size(last.first, last.count);
  }
}

void ConsoleTexts::write(std::FILE* stream) const {
  char buffer[4096];
  std::size_t used = 0;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    const std::size_t start = literal_start(i);
    if (piece.literal_end > start) {
      // Buffered counts must go out before this literal to keep the order.
      std::fwrite(buffer, 1, used, stream);
      used = 0;
      std::fwrite(literals_.data() + start, 1, piece.literal_end - start, stream);
    }
    for (uint32_t n = 0; n < piece.count; ++n) {
      // Room is reserved for the longest possible count before it is formatted.
      if (used + COUNT_TEXT_SIZE > sizeof buffer) {
        std::fwrite(buffer, 1, used, stream);
        used = 0;
      }
      char count[COUNT_TEXT_SIZE];
      const std::size_t length = format_count(static_cast<long>(int64_t{piece.first} + n), count);
      std::copy(count, count + length, buffer + used);
      used += length;
    }
  }
  // Sends the counts still buffered after the last piece.
  std::fwrite(buffer, 1, used, stream);
}

}  // namespace tobrane
