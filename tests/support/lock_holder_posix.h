// Another program holding an area's byte-0 lock, for the Linux-only tests.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/test_support.h"

namespace tobrane::test {

// A child process that holds the byte-0 lock of a .sqd until told to let go.
// It tries once, or for up to `wait` when given; the constructor throws when
// the child did not get the lock.
class LockHolder {
 public:
  explicit LockHolder(const test::fs::path& data_file, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      ::close(release_[1]);  // so that the parent's end alone keeps the child waiting
      const int fd = ::open(data_file.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_len = 1;
      const auto give_up = std::chrono::steady_clock::now() + wait;
      bool locked = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
      while (fd >= 0 && !locked && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        locked = fcntl(fd, F_SETLK, &lock) == 0;
      }
      char byte = locked ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      if (read(release_[0], &byte, 1) != 1) _exit(1);
      _exit(0);
    }
    char byte = 'n';
    if (read(ready[0], &byte, 1) != 1 || byte != 'y') throw std::runtime_error("lock holder failed");
    ::close(ready[0]);
    ::close(ready[1]);
  }

  void release() {
    if (pid_ <= 0) return;
    char byte = 'x';
    if (write(release_[1], &byte, 1) != 1) return;
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  ~LockHolder() {
    release();
    ::close(release_[0]);
    ::close(release_[1]);
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

}  // namespace tobrane::test
