// Kill points through strace's fault injection.
#include "tests/support/kill_at_call.h"

#include <gtest/gtest.h>

namespace tobrane::test {

namespace {

// tobrane with args in dir, killed before its nth call of call; exit_code -1
// when it was killed.
RunResult run_killed_at(const fs::path& dir, const std::vector<std::string>& args, const std::string& call, int n) {
  const fs::path strace = find_on_path("strace");
  if (strace.empty()) return RunResult{};
  // Under ptrace the leak check of a sanitized build cannot run.
  std::vector<std::string> argv = {strace.string(), "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                   "-e", "trace=" + call, "-e",
                                   "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n), tobrane_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(dir, argv);
}

}  // namespace

KillLoop kill_at_each_call(const std::vector<std::string>& calls, const std::vector<std::string>& args,
                           const std::function<void(const TempDir&)>& prepare,
                           const std::function<void(const TempDir&)>& after_kill) {
  KillLoop loop;
  if (!can_use_linux_tools()) {
    loop.cannot_trace = "the kill points are Linux system calls (strace), which a Windows program does not make";
    return loop;
  }
  if (find_on_path("strace").empty()) {
    loop.cannot_trace = "strace is not installed";
    return loop;
  }
  for (const std::string& call : calls) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(call + " number " + std::to_string(n));
      if (n >= 100) {
        ADD_FAILURE() << "the run never ended by itself";
        break;
      }
      TempDir dir;
      prepare(dir);
      const RunResult killed = run_killed_at(dir.path(), args, call, n);
      if (killed.exit_code != -1) {
        // Fewer than n such calls: the run went through.
        if (n == 1 && killed.exit_code != 0) {
          loop.cannot_trace = "strace cannot trace here: " + killed.err;
          return loop;
        }
        EXPECT_EQ(killed.exit_code, 0) << killed.err;
        break;
      }
      ++loop.kills;
      after_kill(dir);
    }
  }
  return loop;
}

}  // namespace tobrane::test
