#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tobrane::test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tobrane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only files or directories behind; make them removable.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Forks program (argv[0]) in dir with its streams going to out_file and
// err_file; the child's pid.
pid_t spawn(const fs::path& dir, std::vector<std::string> argv_strings, const fs::path& out_file,
            const fs::path& err_file) {
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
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

}  // namespace

RunResult run_tobrane(const fs::path& dir, const std::vector<std::string>& args) {
  TempDir streams;
  const fs::path out_file = streams / "stdout";
  const fs::path err_file = streams / "stderr";
  const fs::path rss_file = streams / "peak_rss";

  // Through peak_rss, which alone can see the program's own peak.
  std::vector<std::string> argv = {PEAK_RSS_EXE, rss_file.string(), TOBRANE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = wait_for(spawn(dir, argv, out_file, err_file));

  RunResult result;
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  // peak_rss passes the exit code on, and 128 + the signal for a killed run.
  result.exit_code = WIFEXITED(status) && WEXITSTATUS(status) < 128 ? WEXITSTATUS(status) : -1;
  if (fs::exists(rss_file)) result.peak_rss_kib = std::stol(read_file(rss_file));
  return result;
}

RunningTobrane::RunningTobrane(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TOBRANE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(dir, argv, streams_ / "stdout", streams_ / "stderr");
}

RunningTobrane::~RunningTobrane() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_);
  }
}

namespace {

// A stream file of a run killed early may not have been made.
std::string read_if_made(const fs::path& file) { return fs::exists(file) ? read_file(file) : std::string(); }

}  // namespace

std::string RunningTobrane::err_so_far() const { return read_if_made(streams_ / "stderr"); }

void RunningTobrane::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

RunResult RunningTobrane::wait() {
  const int status = wait_for(pid_);
  pid_ = -1;
  RunResult result;
  result.out = read_if_made(streams_ / "stdout");
  result.err = read_if_made(streams_ / "stderr");
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tobrane::test
