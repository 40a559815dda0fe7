// peak_rss OUT_FILE PROGRAM [ARGS...]: runs PROGRAM with ARGS, writes its peak
// resident set in KiB to OUT_FILE and exits as PROGRAM did (128 + the signal
// when a signal ended it).
//
// The tests cannot take the peak of a child they fork themselves: Linux
// counts the pages the child shared with the test process before its exec.
// This small process forks PROGRAM instead, so the figure is PROGRAM's own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: peak_rss OUT_FILE PROGRAM [ARGS...]\n", stderr);
    return 125;
  }
  const pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 125;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 125;
  std::fprintf(out, "%ld\n", usage.ru_maxrss);
  if (std::fclose(out) != 0) return 125;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
