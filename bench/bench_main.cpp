// The benchmark of whole commands: on generated data, times copying and
// reading the packet (the floor), `tobrane IN` into fresh areas, `tobrane OUT`
// with 1% of the messages to export, and `tobrane OUT` with nothing to export
// (the scan) next to reading the .sqd files. Each figure is the median of
// several runs after a warm-up; peak memory is the largest resident set.
//
//   tobrane_bench [--sizes 10000,100000] [--runs 5] [--work DIR] [--tobrane PATH]
//   tobrane_bench packet DIR COUNT [SEED]     (only writes a packet)
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/generator.h"

namespace fs = std::filesystem;
using tobrane::bench::PacketShape;

namespace {

struct Sample {
  double seconds = 0;
  long peak_kb = 0;
  int exit_code = -1;
};

// Runs argv in dir with its output thrown away; wall time and peak memory
// come from the finished process.
Sample run_process(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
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

// One warm-up, then `runs` counted runs, each after `prepare`; the medians.
Figure measure(int runs, const std::function<void()>& prepare, const fs::path& dir,
               const std::vector<std::string>& args, int expected_exit) {
  std::vector<double> seconds;
  std::vector<long> peaks;
  for (int i = 0; i <= runs; ++i) {
    prepare();
    const Sample s = run_process(dir, args);
    if (s.exit_code != expected_exit) {
      std::fprintf(stderr, "%s ended with %d\n", args[0].c_str(), s.exit_code);
      std::exit(1);
    }
    if (i == 0) continue;
    seconds.push_back(s.seconds);
    peaks.push_back(s.peak_kb);
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(peaks.begin(), peaks.end());
  return Figure{seconds[seconds.size() / 2], peaks[peaks.size() / 2]};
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

void print_row(uint64_t messages, const char* step, const Figure& f, uint64_t bytes, double floor) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("| %9llu | %-26s | %8.3f | %11.0f | %7.1f | %7s | %7.1f |\n",
              static_cast<unsigned long long>(messages), step, f.seconds,
              messages ? static_cast<double>(messages) / f.seconds : 0.0, mb / f.seconds,
              floor > 0 ? (std::to_string(f.seconds / floor).substr(0, 4) + "x").c_str() : "", f.peak_kb / 1024.0);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: tobrane_bench [--sizes N,N,...] [--runs N] [--work DIR] [--tobrane PATH]\n"
               "       tobrane_bench packet DIR COUNT [SEED]\n");
  return 2;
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

  std::vector<uint64_t> sizes = {10000, 100000};
  int runs = 5;
  fs::path work = fs::temp_directory_path() / "tobrane-bench";
  fs::path tobrane = fs::path(argv[0]).parent_path().parent_path() / "tobrane";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--sizes") {
      sizes.clear();
      std::string list = args[++i];
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        sizes.push_back(std::stoull(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (args[i] == "--runs") {
      runs = std::max(1, std::stoi(args[++i]));
    } else if (args[i] == "--work") {
      work = args[++i];
    } else if (args[i] == "--tobrane") {
      tobrane = args[++i];
    } else {
      return usage();
    }
  }
  tobrane = fs::absolute(tobrane);
  if (!fs::exists(tobrane)) {
    std::fprintf(stderr, "no tobrane at %s (give --tobrane)\n", tobrane.c_str());
    return 2;
  }

  std::printf("| messages  | step                       | median s | messages/s  | MB/s    | x floor | peak MB |\n");
  std::printf("|-----------|----------------------------|----------|-------------|---------|---------|---------|\n");
  for (const uint64_t size : sizes) {
    const fs::path dir = work / std::to_string(size);
    fs::remove_all(dir);
    PacketShape shape;
    shape.messages = size;
    shape.seed = 42;
    const auto packet = tobrane::bench::write_packet(dir, shape);
    const fs::path areas = dir / "areas";
    const auto nothing = [] {};

    const Figure copy = measure(
        runs, [&] { fs::remove(dir / "copy.dat"); }, dir, {"cp", "MESSAGES.DAT", "copy.dat"}, 0);
    fs::remove(dir / "copy.dat");
    print_row(size, "floor: cp packet", copy, packet.bytes, 0);
    const Figure read = measure(runs, nothing, dir, {"cat", "MESSAGES.DAT"}, 0);
    print_row(size, "floor: cat packet", read, packet.bytes, 0);

    const Figure import = measure(runs, [&] { remove_areas(areas); }, dir, {tobrane.string(), "IN"}, 0);
    print_row(size, "tobrane IN", import, packet.bytes, copy.seconds);

    std::vector<std::string> sqd_files;
    const uint64_t sqd = sqd_bytes(areas, sqd_files);
    std::vector<std::string> cat_sqd = {"cat"};
    cat_sqd.insert(cat_sqd.end(), sqd_files.begin(), sqd_files.end());
    const Figure read_sqd = measure(runs, nothing, dir, cat_sqd, 0);
    print_row(size, "floor: cat .sqd", read_sqd, sqd, 0);

    const Figure export_some = measure(
        runs,
        [&] {
          fs::remove(dir / "BENCH.MSG");
          tobrane::bench::prepare_export(dir, 0.01, 7);
        },
        dir, {tobrane.string(), "OUT"}, 0);
    print_row(size, "tobrane OUT, 1% to export", export_some, sqd, read_sqd.seconds);

    // Undo the local marks, so that the next runs scan with nothing to export.
    tobrane::bench::prepare_export(dir, 0.01, 7);
    remove_areas(areas);
    measure(0, nothing, dir, {tobrane.string(), "IN"}, 0);
    const Figure scan = measure(
        runs, [&] { tobrane::bench::prepare_export(dir, 0.0, 7); }, dir, {tobrane.string(), "OUT"}, 0);
    print_row(size, "tobrane OUT, scan only", scan, sqd, read_sqd.seconds);
    fs::remove_all(dir);
  }
  return 0;
}
