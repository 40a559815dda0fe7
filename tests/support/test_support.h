// Helpers shared by the tests: scratch directories, whole-file reads and
// writes, and running the built tobrane as a user would. One interface for
// every system: starting and watching processes has a POSIX implementation
// (process_posix.cpp) and a Windows one (process_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tobrane::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& file, const std::string& bytes);
std::string read_file(const fs::path& file);
// Everything in an open stream, from its start.
std::string read_stream(std::FILE* file);

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = -1;
  long peak_rss_kib = -1;  // the process's peak resident set (run_tobrane only)
};

// The tobrane that the tests run: the build's, or the one that the environment
// variable TOBRANE_EXE names (an installed package's, say).
std::string tobrane_exe();
// The build's tobrane (beside the test binary on Windows).
std::string built_tobrane_exe();

// Runs the built tobrane with args in directory dir and collects both streams,
// the exit code (-1 when it did not exit normally) and its peak memory.
RunResult run_tobrane(const fs::path& dir, const std::vector<std::string>& args);

// Runs any program (argv[0], a path) in dir, as run_tobrane does; for tools
// that wrap tobrane, such as strace.
RunResult run_program(const fs::path& dir, const std::vector<std::string>& argv);

// The path of a program found on PATH, or empty.
fs::path find_on_path(const std::string& name);

// Whether run_tobrane reports the peak memory of the run (not under Wine,
// which keeps no counters of a process that has ended).
bool can_measure_peak_memory();

// Whether RunningTobrane can limit the memory tobrane maps (Linux rlimits,
// not under an emulator, which maps its own memory besides).
bool can_limit_memory();

// Whether RunningTobrane can limit the size of the files it writes (POSIX
// rlimits; Windows has none).
bool can_limit_file_size();

// Whether the tests can use the host's Linux tools on tobrane (strace's kill
// points, unzip): not in the Windows build, whose tests and tobrane.exe are
// Windows programs, with Windows' PATH and no Linux system calls of their own.
bool can_use_linux_tools();

// A tobrane started in dir and left running, its streams collected.
// With max_file_size, a write past that many bytes into any file fails as on
// a full disk (only where can_limit_file_size()); with max_memory, the
// process may map no more than that many bytes (ulimit -v; Linux only). The
// destructor kills it if the test did not wait.
class RunningTobrane {
 public:
  RunningTobrane(const fs::path& dir, const std::vector<std::string>& args,
                 std::optional<uint64_t> max_file_size = std::nullopt,
                 std::optional<uint64_t> max_memory = std::nullopt);
  ~RunningTobrane();
  RunningTobrane(const RunningTobrane&) = delete;
  RunningTobrane& operator=(const RunningTobrane&) = delete;

  // Standard error as far as it has been written.
  std::string err_so_far() const;
  // Ends it at once, with no chance to clean up (SIGKILL, TerminateProcess).
  void kill();
  // Waits for the end; exit_code is -1 when it was killed.
  RunResult wait();
  // Waits at most limit; a run still going then is killed, and *hung is set.
  RunResult wait_at_most(std::chrono::milliseconds limit, bool* hung);

 private:
  struct Process;  // the system's side: process_posix.cpp, process_windows.cpp
  std::unique_ptr<Process> process_;
};

// Standard error sent to dir/stderr, and the test env's folder set to dir
// (tests/support/test_session.h), while a command runs in this process;
// both restored at the end. The process's directory is never changed.
class InProcessRun {
 public:
  explicit InProcessRun(const fs::path& dir);
  ~InProcessRun();
  InProcessRun(const InProcessRun&) = delete;
  InProcessRun& operator=(const InProcessRun&) = delete;

 private:
  std::string old_folder_;
  int saved_stderr_ = -1;
};

// The import's closing summary. The speed depends on the clock; tests compare
// it masked as "#" (see mask_speed).
std::string import_summary(int total, int errors, const std::string& speed = "#");
// err with the number of its last "Speed: " line replaced by "#".
std::string mask_speed(const std::string& err);

// The banner that starts every run's standard error.
inline const std::string BANNER = "\nTobrane 0.72b, QWK-to-Squish import-export utility,\n\n";

}  // namespace tobrane::test
