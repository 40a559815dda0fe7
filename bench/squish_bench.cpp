// The Squish engine alone, through the Message-API: appends (one at a time,
// and queued in groups), header reads (one message at a time, and in spans)
// and header rewrites on one area of N
// messages of about S bytes, next to the
// floor of writing the same bytes with one sequential write. Each figure is
// the median of several runs; files stay in the page cache (no sync), as the
// engine hands every append to the operating system without syncing.
//
//   squish_bench [--count 100000] [--size 2048] [--runs 3] [--dir DIR]
//
// To count system calls per append, run it under strace -f -c with a small
// --count and --runs 1 and divide the write/lock counts by --count.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"

namespace fs = std::filesystem;
using namespace tobrane;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void fill(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

// Texts of size about `size`, varied so that no two messages are alike.
std::vector<std::string> make_texts(std::size_t size) {
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    std::string text;
    const std::size_t length = size - size / 4 + static_cast<std::size_t>(i) * size / 128;
    while (text.size() < length) text += "Line " + std::to_string(text.size() * 31 + i) + " of some reply text.\r";
    text.resize(length);
    texts.push_back(text);
  }
  return texts;
}

struct Figures {
  double append = 0;
  double queued_append = 0;
  double read_headers = 0;
  double read_spans = 0;
  double rewrite_headers = 0;
  double floor = 0;
  uint64_t bytes = 0;
};

Figures run_once(Session& session, const fs::path& dir, uint32_t count, const std::vector<std::string>& texts) {
  Figures f;
  const fs::path base = dir / "bench";
  fs::remove(base.string() + ".sqd");
  fs::remove(base.string() + ".sqi");

  // Appends, once one at a time (open, write, close per message, each its
  // own commit) and once queued in groups as the import makes them.
  MessageHeader header;
  auto start = Clock::now();
  for (const bool grouped : {false, true}) {
    fs::remove(base.string() + ".sqd");
    fs::remove(base.string() + ".sqi");
    start = Clock::now();
    AreaPtr area = open_area(session, base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    if (!area) {
      std::fprintf(stderr, "cannot create %s\n", base.c_str());
      std::exit(1);
    }
    std::vector<StatusCode> results;
    for (uint32_t i = 0; i < count; ++i) {
      header = MessageHeader();
      header.attr = ATTR_LOCAL;
      fill(header.from, sizeof header.from, "Sender " + std::to_string(i % 97));
      fill(header.to, sizeof header.to, "Receiver " + std::to_string(i % 89));
      fill(header.subject, sizeof header.subject, "Subject " + std::to_string(i));
      const std::string& text = texts[i % texts.size()];
      const auto length = static_cast<uint32_t>(text.size() + 1);
      bool stored = queue_message(*area, &header, text.c_str(), length, 0, nullptr) == StatusCode::ok;
      // One by one: each message committed on its own, a group of one.
      if (!grouped) commit_messages(*area);
      take_results(*area, results);
      if (!grouped) stored = stored && results.size() == i + 1 && results.back() == StatusCode::ok;
      if (!stored) {
        std::fprintf(stderr, "append %u failed\n", i + 1);
        std::exit(1);
      }
    }
    if (grouped) {
      commit_messages(*area);
      take_results(*area, results);
      if (results.size() != count || std::count(results.begin(), results.end(), StatusCode::ok) != count) {
        std::fprintf(stderr, "queued appends failed\n");
        std::exit(1);
      }
    }
    close_area(area);
    (grouped ? f.queued_append : f.append) = seconds_since(start);
  }
  f.bytes = fs::file_size(base.string() + ".sqd") + fs::file_size(base.string() + ".sqi");

  // Header reads, as the export scans: open the message, read its header.
  start = Clock::now();
  AreaPtr area = open_area(session, base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  for (uint32_t n = 1; n <= count; ++n) {
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, n);
    if (!message || read_message(*message, &header, 0, 0, nullptr, 0, nullptr) != 0) std::exit(1);
  }
  f.read_headers = seconds_since(start);

  // The same headers read in spans (read_span), as the export's scan reads them
  // now: one read of the .sqd for many messages.
  start = Clock::now();
  MessageSpan span;
  uint32_t due = 0;
  for (uint32_t n = 1; n <= count; ++n) {
    if (!span.holds(n) && read_span(*area, n, count, SPAN_HEADERS, &span) != StatusCode::ok) std::exit(1);
    if (span.status(n) != StatusCode::ok) std::exit(1);
    due += (span.attributes(n) & ATTR_LOCAL) != 0 ? 1 : 0;
  }
  f.read_spans = seconds_since(start);
  if (due != count) std::exit(1);

  // Header rewrites, as the export marks messages sent: read, then mark.
  start = Clock::now();
  for (uint32_t n = 1; n <= count; ++n) {
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, n);
    if (!message || read_message(*message, &header, 0, 0, nullptr, 0, nullptr) != 0) std::exit(1);
    if (mark_message(*message, ATTR_SENT | ATTR_SCANNED, 0, 0) != StatusCode::ok) std::exit(1);
  }
  close_area(area);
  f.rewrite_headers = seconds_since(start);

  // The floor: the same number of bytes in one write to a new file.
  const fs::path floor_file = dir / "floor.bin";
  fs::remove(floor_file);
  std::vector<char> bytes(f.bytes, 'x');
  start = Clock::now();
  const int fd = ::open(floor_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  std::size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  f.floor = seconds_since(start);
  fs::remove(floor_file);
  if (done != bytes.size()) std::exit(1);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t count = 100000;
  std::size_t size = 2048;
  int runs = 3;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--count") count = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (option == "--size") size = std::strtoul(argv[i + 1], nullptr, 10);
    else if (option == "--runs") runs = std::atoi(argv[i + 1]);
    else if (option == "--dir") dir = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: squish_bench [--count N] [--size BYTES] [--runs N] [--dir DIR]\n");
      return 2;
    }
  }
  if (count == 0 || size < 64 || runs < 1) return 2;
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "squish-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  SystemEnv env;
  SessionPtr session;
  if (open_api(ApiInfo{}, env, &session) != StatusCode::ok) return 1;
  const std::vector<std::string> texts = make_texts(size);

  std::vector<double> append, queued_append, read_headers, read_spans, rewrite_headers, floor;
  uint64_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    const Figures f = run_once(*session, dir, count, texts);
    append.push_back(f.append);
    queued_append.push_back(f.queued_append);
    read_headers.push_back(f.read_headers);
    read_spans.push_back(f.read_spans);
    rewrite_headers.push_back(f.rewrite_headers);
    floor.push_back(f.floor);
    bytes = f.bytes;
  }
  close_api(session);
  fs::remove(dir / "bench.sqd");
  fs::remove(dir / "bench.sqi");
  if (own_dir) fs::remove(dir);

  const double floor_s = median(floor);
  std::printf("%u messages of about %zu bytes, %.1f MB in the area; medians of %d runs\n", count, size,
              static_cast<double>(bytes) / 1e6, runs);
  std::printf("| step            | seconds |    per second | vs floor |\n");
  std::printf("|-----------------|---------|---------------|----------|\n");
  auto row = [&](const char* name, double s) {
    std::printf("| %-15s | %7.3f | %13.0f | %7.1fx |\n", name, s, count / s, s / floor_s);
  };
  row("append at once", median(append));
  row("queued append", median(queued_append));
  row("read header", median(read_headers));
  row("read in spans", median(read_spans));
  row("rewrite header", median(rewrite_headers));
  std::printf("| floor (1 write) | %7.3f | %10.1f MB/s |          |\n", floor_s, static_cast<double>(bytes) / 1e6 / floor_s);
  return 0;
}
