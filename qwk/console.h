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

class ConsolePacer {
 public:
  explicit ConsolePacer(std::FILE* stream) : stream_(stream), last_(std::chrono::steady_clock::now()) {}
  ~ConsolePacer() { flush(); }
  ConsolePacer(const ConsolePacer&) = delete;
  ConsolePacer& operator=(const ConsolePacer&) = delete;

  // After a progress count: writes what collected once CONSOLE_INTERVAL has
  // passed since the last write.
  void tick() {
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

  std::FILE* stream_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace tobrane
