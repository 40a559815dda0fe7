// Kill points: the built tobrane run under strace, which kills it with SIGKILL
// on entering its nth call of a system call, before the call takes effect,
// for every n in turn until a run makes fewer such calls and ends by itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tobrane::test {

struct KillLoop {
  int kills = 0;
  // Why strace cannot be used here (not installed, or may not trace); the
  // test is then skipped.
  std::string cannot_trace;
};

// For each call of calls and n = 1, 2, ...: prepare fills a new directory,
// tobrane with args runs there killed before its nth call of call, and
// after_kill checks the directory and runs again. The run that makes fewer
// than n such calls must end with exit code 0.
KillLoop kill_at_each_call(const std::vector<std::string>& calls, const std::vector<std::string>& args,
                           const std::function<void(const TempDir&)>& prepare,
                           const std::function<void(const TempDir&)>& after_kill);

}  // namespace tobrane::test
