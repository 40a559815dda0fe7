// Running tobrane on POSIX systems: fork and exec, the streams through files
// or pipes, the peak memory through the peak_rss tool.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane::test {

namespace {

// Forks program (argv[0]) in dir with its standard output and error going to
// out and err (which the child closes after taking them); the child's pid.
pid_t spawn(const fs::path& dir, std::vector<std::string> argv_strings, int out, int err,
            std::optional<uint64_t> max_file_size = std::nullopt, std::optional<uint64_t> max_memory = std::nullopt) {
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (max_file_size) {
      // Ignored, so that a write past the limit fails with EFBIG instead of
      // ending the process.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*max_file_size, *max_file_size};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (max_memory) {
      const rlimit limit{*max_memory, *max_memory};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

int open_for_output(const fs::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  return fd;
}

}  // namespace

std::string built_tobrane_exe() { return TOBRANE_EXE; }

#ifdef TOBRANE_EMULATOR
// Under qemu-user the process is the emulator: its peak and its address space
// are qemu's, not the program's.
bool can_measure_peak_memory() { return false; }
bool can_limit_memory() { return false; }
#else
bool can_measure_peak_memory() { return true; }
bool can_limit_memory() { return true; }
#endif

bool can_limit_file_size() { return true; }

bool can_use_linux_tools() { return true; }

RunResult run_program(const fs::path& dir, const std::vector<std::string>& argv) {
  TempDir streams;
  const fs::path out_file = streams / "stdout";
  const fs::path err_file = streams / "stderr";
  const int out = open_for_output(out_file);
  const int err = open_for_output(err_file);
  const pid_t pid = spawn(dir, argv, out, err);
  close(out);
  close(err);
  const int status = wait_for(pid);
  RunResult result;
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult run_tobrane(const fs::path& dir, const std::vector<std::string>& args) {
  if (!can_measure_peak_memory()) {
    std::vector<std::string> argv = {tobrane_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(dir, argv);
  }
  TempDir rss;
  const fs::path rss_file = rss / "peak_rss";
  // Through peak_rss, which alone can see the program's own peak.
  std::vector<std::string> argv = {PEAK_RSS_EXE, rss_file.string(), tobrane_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = run_program(dir, argv);
  // peak_rss passes the exit code on, and 128 + the signal for a killed run.
  if (result.exit_code >= 128) result.exit_code = -1;
  if (fs::exists(rss_file)) result.peak_rss_kib = std::stol(read_file(rss_file));
  return result;
}

fs::path find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    const fs::path candidate = fs::path(rest.substr(start, end - start)) / name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

struct RunningTobrane::Process {
  int pid = -1;
  std::thread reader;
  mutable std::mutex mutex;
  std::string out;
  std::string err;

  // What the ended process left: its streams, read to their end, and its exit code.
  RunResult finish(int status) {
    pid = -1;
    reader.join();
    RunResult result;
    result.out = out;
    result.err = err;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }
};


// The streams come through pipes, which no file size limit applies to, and a
// thread collects them so that the child never waits for the test.
RunningTobrane::RunningTobrane(const fs::path& dir, const std::vector<std::string>& args,
                               std::optional<uint64_t> max_file_size, std::optional<uint64_t> max_memory)
    : process_(std::make_unique<Process>()) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {tobrane_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_->pid = spawn(dir, argv, out[1], err[1], max_file_size, max_memory);
  close(out[1]);
  close(err[1]);
  Process* process = process_.get();
  process_->reader = std::thread([process, out_fd = out[0], err_fd = err[0]] {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* targets[2] = {&process->out, &process->err};
    int open_streams = 2;
    while (open_streams > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          const std::lock_guard<std::mutex> lock(process->mutex);
          targets[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    for (const pollfd& f : fds) {
      if (f.fd >= 0) close(f.fd);
    }
  });
}

RunningTobrane::~RunningTobrane() {
  if (process_->pid > 0) {
    ::kill(process_->pid, SIGKILL);
    wait_for(process_->pid);
  }
  if (process_->reader.joinable()) process_->reader.join();
}

std::string RunningTobrane::err_so_far() const {
  const std::lock_guard<std::mutex> lock(process_->mutex);
  return process_->err;
}

void RunningTobrane::kill() {
  if (process_->pid > 0) ::kill(process_->pid, SIGKILL);
}

RunResult RunningTobrane::wait_at_most(std::chrono::milliseconds limit, bool* hung) {
  *hung = false;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (pid_t done = 0; (done = waitpid(process_->pid, &status, WNOHANG)) <= 0;) {
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= give_up) {
      *hung = true;
      ::kill(process_->pid, SIGKILL);
      return wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return process_->finish(status);
}

RunResult RunningTobrane::wait() { return process_->finish(wait_for(process_->pid)); }

InProcessRun::InProcessRun(const fs::path& dir) : old_folder_(env().folder) {
  env().folder = fs::absolute(dir).string();
  std::fflush(stderr);
  saved_stderr_ = dup(STDERR_FILENO);
  const int file = open_for_output(dir / "stderr");
  dup2(file, STDERR_FILENO);
  close(file);
}

InProcessRun::~InProcessRun() {
  std::fflush(stderr);
  dup2(saved_stderr_, STDERR_FILENO);
  close(saved_stderr_);
  env().folder = old_folder_;
}

}  // namespace tobrane::test
