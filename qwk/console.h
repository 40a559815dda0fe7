// Console texts go out in few writes. The program makes standard error fully
// buffered, so what a run prints collects in the stream's buffer; a pacer
// writes it out often enough for a progress count on a terminal to visibly
// run, and at once where order with another stream or the end requires it.
#pragma once

#include <chrono>
#include <cstdio>

namespace tobrane {

// How often a run's progress reaches the stream at most.
constexpr std::chrono::milliseconds CONSOLE_INTERVAL{50};

// The buffer size the program gives standard error.
constexpr std::size_t CONSOLE_BUFFER_SIZE = 64 * 1024;

// The largest text format_count makes: a sign, 19 digits, five backspaces.
constexpr std::size_t COUNT_TEXT_SIZE = 40;

// Puts a progress count into text as "%-5d" and five backspaces would, without
// the cost of a format for every message; gives its length.
inline std::size_t format_count(long count, char (&text)[COUNT_TEXT_SIZE]) {
  char digits[24];
  int length = 0;
  unsigned long value = count < 0 ? 0ul - static_cast<unsigned long>(count) : static_cast<unsigned long>(count);
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::size_t at = 0;
  if (count < 0) text[at++] = '-';
  while (length > 0) text[at++] = digits[--length];
  while (at < 5) text[at++] = ' ';
  for (int i = 0; i < 5; ++i) text[at++] = '\b';
  return at;
}

inline void write_count(std::FILE* stream, long count) {
  char text[COUNT_TEXT_SIZE];
  std::fwrite(text, 1, format_count(count, text), stream);
}

class ConsolePacer {
 public:
  explicit ConsolePacer(std::FILE* stream) : stream_(stream), last_(std::chrono::steady_clock::now()) {}
  ~ConsolePacer() { flush(); }
  ConsolePacer(const ConsolePacer&) = delete;
  ConsolePacer& operator=(const ConsolePacer&) = delete;

  // After a progress count: writes what collected once CONSOLE_INTERVAL has
  // passed since the last write. The clock is asked every few counts only,
  // since a scan makes a count in well under a microsecond.
  void tick() {
    if (++ticks_ % CLOCK_EVERY != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= CONSOLE_INTERVAL) write_out(now);
  }

  // Before anything goes to another stream, and at the end.
  void flush() { write_out(std::chrono::steady_clock::now()); }

 private:
  void write_out(std::chrono::steady_clock::time_point now) {
    std::fflush(stream_);
    last_ = now;
  }

  static constexpr unsigned CLOCK_EVERY = 8;

  std::FILE* stream_;
  std::chrono::steady_clock::time_point last_;
  unsigned ticks_ = 0;
};

}  // namespace tobrane
