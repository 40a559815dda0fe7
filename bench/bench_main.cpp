// The benchmark of whole commands: on generated data, times copying and
// reading the packet (the floors), `tobrane IN` into fresh areas, `tobrane OUT`
// with 1% of the messages to export, and `tobrane OUT` with nothing to export
// (the scan) next to reading the .sqd files, and `tobrane OUT` of every
// message, the 1% and every message also in turn with their durable floor
// (bench/export_floor: the reads, writes and syncs such an export cannot
// leave out). Each figure is
// the median of
// several runs after a warm-up; peak memory is the largest resident set of the
// finished process, as wait4 reports it.
//
// Each size runs on two packets: the generated mix (8 areas, bodies of 1 to
// 64 KB) and equal 2,000-byte messages into one area. During one more import
// of each, a second process tries to take the byte-0 lock of an area every
// millisecond, as another Squish program would, and the longest it waited is
// reported below the table; the same during an export of every message.
//
//   tobrane_bench [--sizes 10000,100000] [--runs 5] [--shapes mixed,equal] [--work DIR] [--tobrane PATH]
//                 [--export-floor PATH] [--before PATH]
//   tobrane_bench packet DIR COUNT [SEED]     (only writes a packet)
//   tobrane_bench mark DIR SHARE              (makes SHARE of the imported messages
//                                              local and unsent, marks at 0, as the
//                                              export steps start; for a profiler)
//
// 1,000,000 messages is opt-in (--sizes 10000,100000,1000000): it needs about
// 12 GB on the work directory's disk and some minutes. --before PATH times
// each export in turn with that build of tobrane as well, and prints this
// build's time over its (the median of the pairs' ratios).
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/generator.h"
#include "msgbase/msgapi.h"

namespace fs = std::filesystem;
using tobrane::bench::PacketShape;

namespace {

constexpr uint64_t PACKET_SEED = 42;
constexpr uint64_t EXPORT_SEED = 7;
constexpr double EXPORT_SHARE = 0.01;
// A generated message takes about 3.9 KB in the packet and as much in its area.
constexpr uint64_t BYTES_PER_MESSAGE = 4000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tobrane_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs work in a child process, so that what it allocates never swells this
// process: a child started later would count this process's memory in its
// peak, since a forked child starts with its parent's resident pages.
void in_child(const std::function<void()>& work) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tobrane_bench: %s\n", e.what());
      std::fflush(nullptr);
      _exit(1);
    }
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("preparation failed");
}

struct Sample {
  double seconds = 0;
  long peak_kb = 0;
  int exit_code = -1;
};

// Runs argv in dir with its output thrown away; wall time and peak memory
// come from the finished process.
Sample run_process(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.peak_kb = usage.ru_maxrss;
  s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

struct Figure {
  double seconds = 0;
  long peak_kb = 0;
};

// Two commands timed in turn, a warm-up each, then `runs` pairs (a b a b
// ...): on a machine shared with other work, the load drifts alike for both
// in a pair, so a's time over b's is taken pair by pair; the median of those
// ratios, and each command's medians.
struct PairedFigures {
  Figure a;
  Figure b;
  double ratio = 0;  // median of a/b over the pairs
};

PairedFigures measure_pairs(int runs, const std::function<void()>& prepare_a, const std::vector<std::string>& args_a,
                            const std::function<void()>& prepare_b, const std::vector<std::string>& args_b,
                            const fs::path& dir) {
  std::vector<double> a_seconds, b_seconds, ratios;
  std::vector<long> a_peaks, b_peaks;
  const auto run = [&](const std::function<void()>& prepare, const std::vector<std::string>& args) {
    prepare();
    const Sample s = run_process(dir, args);
    if (s.exit_code != 0) fail(args[0] + " " + (args.size() > 1 ? args[1] : "") + " ended with " + std::to_string(s.exit_code));
    return s;
  };
  for (int i = 0; i <= runs; ++i) {
    const Sample a = run(prepare_a, args_a);
    const Sample b = run(prepare_b, args_b);
    if (i == 0) continue;
    a_seconds.push_back(a.seconds);
    b_seconds.push_back(b.seconds);
    a_peaks.push_back(a.peak_kb);
    b_peaks.push_back(b.peak_kb);
    ratios.push_back(a.seconds / b.seconds);
  }
  const auto median = [](auto values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  PairedFigures f;
  f.a = Figure{median(a_seconds), median(a_peaks)};
  f.b = Figure{median(b_seconds), median(b_peaks)};
  f.ratio = median(ratios);
  return f;
}

// One warm-up run, then `runs` counted runs, each after `prepare`; the
// medians of time and of peak memory.
Figure measure(int runs, const std::function<void()>& prepare, const fs::path& dir,
               const std::vector<std::string>& args) {
  std::vector<double> seconds;
  std::vector<long> peaks;
  for (int i = 0; i <= runs; ++i) {
    prepare();
    const Sample s = run_process(dir, args);
    if (s.exit_code != 0) fail(args[0] + " " + (args.size() > 1 ? args[1] : "") + " ended with " + std::to_string(s.exit_code));
    if (i == 0) continue;
    seconds.push_back(s.seconds);
    peaks.push_back(s.peak_kb);
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(peaks.begin(), peaks.end());
  return Figure{seconds[seconds.size() / 2], peaks[peaks.size() / 2]};
}

// A second program wanting the area: tries the byte-0 lock of sqd every
// millisecond until stop is readable, from when the file appears; releases
// the lock at once. Its longest wait, from the first refused try to the lock,
// and the number of tries go to result.
[[noreturn]] void probe_lock(const fs::path& sqd, int stop, int result) {
  using Clock = std::chrono::steady_clock;
  int fd = -1;
  uint64_t tries = 0;
  int64_t longest_us = 0;
  Clock::time_point refused_since{};
  bool refused = false;
  for (;;) {
    pollfd wait_for_stop{stop, POLLIN, 0};
    if (poll(&wait_for_stop, 1, 0) > 0) break;
    if (fd < 0) fd = open(sqd.c_str(), O_RDWR);
    if (fd >= 0) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_len = 1;
      ++tries;
      const auto now = Clock::now();
      if (fcntl(fd, F_SETLK, &lock) == 0) {
        if (refused) {
          longest_us = std::max<int64_t>(longest_us, std::chrono::duration_cast<std::chrono::microseconds>(now - refused_since).count());
        }
        refused = false;
        lock.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &lock);
      } else if (!refused) {
        refused = true;
        refused_since = now;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int64_t figures[2] = {longest_us, static_cast<int64_t>(tries)};
  _exit(write(result, figures, sizeof figures) == sizeof figures ? 0 : 1);
}

// One run of args (tobrane IN or OUT) with probe_lock on the area sqd; gives
// its longest wait in milliseconds and the number of tries.
std::pair<double, int64_t> run_with_lock_probe(const fs::path& dir, const std::vector<std::string>& args,
                                               const fs::path& sqd) {
  int stop[2];
  int result[2];
  if (pipe(stop) != 0 || pipe(result) != 0) fail("pipe failed");
  std::fflush(nullptr);
  const pid_t prober = fork();
  if (prober < 0) fail("fork failed");
  if (prober == 0) probe_lock(sqd, stop[0], result[1]);
  const Sample s = run_process(dir, args);
  if (s.exit_code != 0) fail(args[0] + " " + args[1] + " ended with " + std::to_string(s.exit_code) + " beside the lock probe");
  if (write(stop[1], "x", 1) != 1) fail("cannot stop the lock probe");
  int64_t figures[2] = {0, 0};
  if (read(result[0], figures, sizeof figures) != sizeof figures) fail("no figures from the lock probe");
  waitpid(prober, nullptr, 0);
  for (int fd : {stop[0], stop[1], result[0], result[1]}) close(fd);
  return {static_cast<double>(figures[0]) / 1000.0, figures[1]};
}

uint64_t sqd_bytes(const fs::path& areas, std::vector<std::string>& files) {
  uint64_t total = 0;
  files.clear();
  for (const auto& e : fs::directory_iterator(areas)) {
    if (e.path().extension() == ".sqd") {
      total += e.file_size();
      files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return total;
}

void remove_areas(const fs::path& areas) {
  for (const auto& e : fs::directory_iterator(areas)) fs::remove(e.path());
}

// Messages in the configured areas, counted in a child.
void expect_stored(const fs::path& dir, uint64_t expected) {
  in_child([&] {
    uint64_t total = 0;
    tobrane::SystemEnv env;
    tobrane::SessionPtr session;
    if (tobrane::open_api(tobrane::ApiInfo{}, env, &session) != tobrane::StatusCode::ok) throw std::runtime_error("message base unavailable");
    for (unsigned c = 1; c <= PacketShape{}.conferences; ++c) {
      const std::string base = (dir / "areas" / ("conf" + std::to_string(c))).string();
      if (!fs::exists(base + ".sqd")) continue;
      tobrane::AreaPtr area =
          tobrane::open_area(*session, base.c_str(), tobrane::AREA_NORMAL, tobrane::AREA_TYPE_SQUISH);
      if (!area) throw std::runtime_error("cannot open " + base);
      total += area->message_count;
    }
    if (total != expected) {
      throw std::runtime_error("the areas hold " + std::to_string(total) + " messages, not " + std::to_string(expected));
    }
  });
}

// The number of messages in a reply file, walking its header blocks.
uint64_t reply_messages(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  in.seekg(128);
  uint64_t count = 0;
  char block[128];
  while (in.read(block, sizeof block)) {
    const uint64_t blocks = std::strtoull(std::string(block + 116, 6).c_str(), nullptr, 10);
    if (blocks < 1) fail("bad header block in " + file.string());
    in.seekg(static_cast<std::streamoff>((blocks - 1) * 128), std::ios::cur);
    ++count;
  }
  return count;
}

std::string first_line_with(const char* path, const char* key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      const std::size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "?";
}

std::string load() {
  double avg[3] = {0, 0, 0};
  if (getloadavg(avg, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
  return text;
}

std::string file_system(const fs::path& dir) {
  struct statfs info {};
  if (statfs(dir.c_str(), &info) != 0) return "?";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "type 0x%lX", static_cast<unsigned long>(info.f_type));
      return text;
    }
  }
}

void print_machine(const fs::path& work) {
  utsname name{};
  uname(&name);
  std::printf("Machine: %u cores, %s, %s %s; work directory %s on %s; load average %s\n",
              std::thread::hardware_concurrency(), first_line_with("/proc/cpuinfo", "model name").c_str(), name.sysname,
              name.release, work.c_str(), file_system(work).c_str(), load().c_str());
  std::printf("The peak of each process includes the %s of this process's own memory that a forked child starts with.\n\n",
              first_line_with("/proc/self/status", "RssAnon").c_str());
}

void print_header() {
  std::printf("| messages  | step                       | median s | us/msg | messages/s | MB/s   | x floor | peak MB |\n");
  std::printf("|-----------|----------------------------|----------|--------|------------|--------|---------|---------|\n");
}

// A row whose ratio to its floor is given (0: none).
void print_row_with_ratio(uint64_t messages, const char* step, const Figure& f, uint64_t bytes, double to_floor) {
  const double mb = static_cast<double>(bytes) / 1e6;
  char ratio[16] = "";
  if (to_floor > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", to_floor);
  std::printf("| %9llu | %-26s | %8.3f | %6.2f | %10.0f | %6.0f | %7s | %7.1f |\n",
              static_cast<unsigned long long>(messages), step, f.seconds,
              f.seconds * 1e6 / static_cast<double>(messages), static_cast<double>(messages) / f.seconds,
              mb / f.seconds, ratio, static_cast<double>(f.peak_kb) / 1024.0);
  std::fflush(stdout);
}

void print_row(uint64_t messages, const char* step, const Figure& f, uint64_t bytes, double floor) {
  print_row_with_ratio(messages, step, f, bytes, floor > 0 ? f.seconds / floor : 0);
}

int usage() {
  std::fprintf(stderr,
               "usage: tobrane_bench [--sizes N,N,...] [--runs N] [--shapes mixed,equal] [--work DIR] [--tobrane PATH]\n"
               "                     [--export-floor PATH] [--before PATH]\n"
               "       tobrane_bench packet DIR COUNT [SEED]\n"
               "       tobrane_bench mark DIR SHARE\n");
  return 2;
}

struct Shape {
  const char* name;
  unsigned conferences;
  uint64_t equal_body;
};
const Shape MIXED{"mixed", 8, 0};
const Shape EQUAL{"equal", 1, 2000};

// Lines printed below the table: what the lock probe saw.
std::vector<std::string> g_notes;

void note_lock_wait(uint64_t size, const char* shape, const char* during, double longest_ms, int64_t tries) {
  char note[200];
  std::snprintf(note, sizeof note,
                "%llu %s: another process trying the lock of conf1.sqd every ms during %s waited at most %.1f ms "
                "(%lld tries)",
                static_cast<unsigned long long>(size), shape, during, longest_ms, static_cast<long long>(tries));
  g_notes.push_back(note);
}

void run_size(uint64_t size, const Shape& kind, int runs, const fs::path& work, const fs::path& tobrane,
              const fs::path& export_floor, const fs::path& before) {
  const fs::path dir = work / (std::to_string(size) + "-" + kind.name);
  fs::remove_all(dir);
  fs::create_directories(work);
  const uint64_t needed = size * BYTES_PER_MESSAGE * 3;  // packet, its copy, the areas
  if (fs::space(work).available < needed + needed / 10) {
    fail("not enough room in " + work.string() + " for " + std::to_string(size) + " messages (about " +
         std::to_string(needed / 1000000000 + 1) + " GB)");
  }
  uint64_t packet_bytes = 0;
  in_child([&] {
    PacketShape shape;
    shape.messages = size;
    shape.seed = PACKET_SEED;
    shape.conferences = kind.conferences;
    shape.equal_body = kind.equal_body;
    tobrane::bench::write_packet(dir, shape);
  });
  packet_bytes = fs::file_size(dir / "MESSAGES.DAT");
  const fs::path areas = dir / "areas";
  const fs::path reply = dir / "BENCH.MSG";
  const fs::path floor_reply = dir / "FLOOR.MSG";
  const auto nothing = [] {};

  // The import and its floor in turn, its ratio taken pair by pair.
  const PairedFigures in_and_cp =
      measure_pairs(runs, [&] { remove_areas(areas); }, {tobrane.string(), "IN"},
                    [&] { fs::remove(dir / "copy.dat"); }, {"cp", "MESSAGES.DAT", "copy.dat"}, dir);
  fs::remove(dir / "copy.dat");
  print_row(size, "floor: cp packet", in_and_cp.b, packet_bytes, 0);
  const Figure read = measure(runs, nothing, dir, {"cat", "MESSAGES.DAT"});
  print_row(size, "floor: cat packet", read, packet_bytes, 0);
  print_row_with_ratio(size, "tobrane IN", in_and_cp.a, packet_bytes, in_and_cp.ratio);
  expect_stored(dir, size);
  {
    remove_areas(areas);
    const auto [longest_ms, tries] = run_with_lock_probe(dir, {tobrane.string(), "IN"}, areas / "conf1.sqd");
    expect_stored(dir, size);
    note_lock_wait(size, kind.name, "tobrane IN", longest_ms, tries);
  }

  std::vector<std::string> sqd_files;
  const uint64_t sqd = sqd_bytes(areas, sqd_files);
  std::vector<std::string> cat_sqd = {"cat"};
  cat_sqd.insert(cat_sqd.end(), sqd_files.begin(), sqd_files.end());
  const Figure read_sqd = measure(runs, nothing, dir, cat_sqd);
  print_row(size, "floor: cat .sqd", read_sqd, sqd, 0);

  // Every run finds the same messages local and unsent and every mark at 0,
  // the preparation's rewrites on the disk before the run and outside its
  // time, so that the export's syncs write what the export wrote and not
  // the benchmark's own changes, as the floor's cat pays for none of them.
  const auto prepared = [&](double share) {
    return [&, share] {
      fs::remove(reply);
      fs::remove(floor_reply);
      in_child([&] { tobrane::bench::prepare_export(dir, share, EXPORT_SEED, true); });
      ::sync();
    };
  };
  const auto mark_local = prepared(EXPORT_SHARE);
  // Each export in turn with the cat of the .sqd files, its ratio taken pair
  // by pair as the import's is: a floor timed once before says as much about
  // the load of that moment as about the floor.
  const auto beside_cat = [&](const std::function<void()>& prepare) {
    return measure_pairs(runs, prepare, {tobrane.string(), "OUT"}, nothing, cat_sqd, dir);
  };
  // With another build given, each export in turn with it too.
  const auto beside_before = [&](const std::function<void()>& prepare, const char* before_step, const char* step) {
    if (before.empty()) return;
    const PairedFigures f = measure_pairs(runs, prepare, {tobrane.string(), "OUT"}, prepare, {before.string(), "OUT"}, dir);
    print_row(size, before_step, f.b, sqd, 0);
    print_row_with_ratio(size, step, f.a, sqd, f.ratio);
  };
  const PairedFigures export_some = beside_cat(mark_local);
  print_row_with_ratio(size, "tobrane OUT, 1% to export", export_some.a, sqd, export_some.ratio);
  beside_before(mark_local, "before: OUT, 1% to export", "tobrane OUT, 1% x before");
  const uint64_t exported = reply_messages(reply);
  uint64_t picked = 0;
  {
    // The same pick again, this time undone: no message is local any more.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) fail("pipe failed");
    in_child([&] {
      const uint64_t n = tobrane::bench::prepare_export(dir, EXPORT_SHARE, EXPORT_SEED, false);
      if (write(pipe_fds[1], &n, sizeof n) != sizeof n) _exit(1);
    });
    if (::read(pipe_fds[0], &picked, sizeof picked) != sizeof picked) fail("no count from the preparation");
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
  if (exported != picked || picked == 0) {
    fail("the reply holds " + std::to_string(exported) + " messages, " + std::to_string(picked) + " were local");
  }
  // Each export in turn with its durable floor too, from the same preparation.
  const auto beside_floor = [&](const std::function<void()>& prepare, const char* floor_step, const char* step,
                                uint64_t expected) {
    const PairedFigures f =
        measure_pairs(runs, prepare, {tobrane.string(), "OUT"}, prepare, {export_floor.string(), "."}, dir);
    print_row(size, floor_step, f.b, sqd, 0);
    print_row_with_ratio(size, step, f.a, sqd, f.ratio);
    if (reply_messages(floor_reply) != expected) fail(std::string("the floor's reply does not hold what ") + step + " exported");
  };
  beside_floor(mark_local, "floor: export of 1%", "tobrane OUT, 1% x floor", picked);

  // Every message to export: the cost of the syncs per group (the journal,
  // the reply, the marking record, the marks) against the bytes written.
  const auto mark_all_local = prepared(1.0);
  const PairedFigures export_all = beside_cat(mark_all_local);
  print_row_with_ratio(size, "tobrane OUT, all to export", export_all.a, sqd, export_all.ratio);
  beside_before(mark_all_local, "before: OUT, all to export", "tobrane OUT, all x before");
  if (reply_messages(reply) != size) fail("the reply does not hold every message");
  beside_floor(mark_all_local, "floor: export of all", "tobrane OUT, all x floor", size);
  {
    mark_all_local();
    const auto [longest_ms, tries] = run_with_lock_probe(dir, {tobrane.string(), "OUT"}, areas / "conf1.sqd");
    if (reply_messages(reply) != size) fail("the reply does not hold every message beside the lock probe");
    note_lock_wait(size, kind.name, "tobrane OUT of every message", longest_ms, tries);
    in_child([&] { tobrane::bench::prepare_export(dir, 1.0, EXPORT_SEED, false); });
  }

  const auto reset_marks = prepared(0.0);
  const PairedFigures scan = beside_cat(reset_marks);
  print_row_with_ratio(size, "tobrane OUT, scan only", scan.a, sqd, scan.ratio);
  beside_before(reset_marks, "before: OUT, scan only", "tobrane OUT, scan x before");
  if (fs::exists(reply)) fail("the scan exported messages");
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "packet") {
    if (args.size() < 3) return usage();
    PacketShape shape;
    shape.messages = std::stoull(args[2]);
    if (args.size() > 3) shape.seed = std::stoull(args[3]);
    const auto stats = tobrane::bench::write_packet(args[1], shape);
    std::printf("%llu messages, %llu bytes\n", static_cast<unsigned long long>(stats.messages),
                static_cast<unsigned long long>(stats.bytes));
    return 0;
  }
  if (!args.empty() && args[0] == "mark") {
    if (args.size() != 3) return usage();
    tobrane::bench::prepare_export(args[1], 1.0, EXPORT_SEED, false);
    const double share = std::strtod(args[2].c_str(), nullptr);
    const uint64_t picked = tobrane::bench::prepare_export(args[1], share, EXPORT_SEED, true);
    std::printf("%llu messages local and unsent\n", static_cast<unsigned long long>(picked));
    return 0;
  }

  std::vector<uint64_t> sizes = {10000, 100000};
  std::vector<const Shape*> shapes = {&MIXED, &EQUAL};
  int runs = 5;
  fs::path work = fs::temp_directory_path() / "tobrane-bench";
  fs::path tobrane = fs::path(argv[0]).parent_path().parent_path() / "tobrane";
  fs::path export_floor = fs::path(argv[0]).parent_path() / "export_floor";
  fs::path before;  // another build whose exports are timed in turn with these
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--sizes") {
      sizes.clear();
      const std::string list = args[++i];
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const uint64_t size = std::strtoull(list.substr(at, comma - at).c_str(), nullptr, 10);
        if (size == 0) return usage();
        sizes.push_back(size);
        at = comma + 1;
      }
    } else if (args[i] == "--shapes") {
      shapes.clear();
      const std::string list = args[++i];
      if (list.find("mixed") != std::string::npos) shapes.push_back(&MIXED);
      if (list.find("equal") != std::string::npos) shapes.push_back(&EQUAL);
      if (shapes.empty()) return usage();
    } else if (args[i] == "--runs") {
      runs = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--work") {
      work = args[++i];
    } else if (args[i] == "--tobrane") {
      tobrane = args[++i];
    } else if (args[i] == "--export-floor") {
      export_floor = args[++i];
    } else if (args[i] == "--before") {
      before = fs::absolute(args[++i]);
      if (!fs::exists(before)) {
        std::fprintf(stderr, "no tobrane at %s\n", before.c_str());
        return 2;
      }
    } else {
      return usage();
    }
  }
  if (sizes.empty()) return usage();
  tobrane = fs::absolute(tobrane);
  export_floor = fs::absolute(export_floor);
  work = fs::absolute(work);
  if (!fs::exists(tobrane)) {
    std::fprintf(stderr, "no tobrane at %s (give --tobrane)\n", tobrane.c_str());
    return 2;
  }
  if (!fs::exists(export_floor)) {
    std::fprintf(stderr, "no export_floor at %s (give --export-floor)\n", export_floor.c_str());
    return 2;
  }
  fs::create_directories(work);

  print_machine(work);
  std::printf("Medians of %d runs after a warm-up; IN against cp of the packet (run in turn with it, the median of the "
      "pairs' ratios), OUT against cat of the .sqd files (the same way), and OUT of 1%% and of every message also against "
      "their durable floor.\n",
              runs);
  if (!before.empty()) {
    std::printf("Each OUT also in turn with %s (\"x before\": this build's time over its, pair by pair).\n",
                before.c_str());
  }
  std::printf("\n");
  for (const Shape* kind : shapes) {
    std::printf("%s\n\n", kind == &MIXED ? "Generated mix, 8 areas:" : "Equal 2,000-byte messages, one area:");
    print_header();
    for (const uint64_t size : sizes) run_size(size, *kind, runs, work, tobrane, export_floor, before);
    std::printf("\n");
  }
  for (const std::string& note : g_notes) std::printf("%s\n", note.c_str());
  std::printf("\nLoad average at the end: %s\n", load().c_str());
  return 0;
}
