// The file env and the message-base session of the test process, and scoped
// changes of their options: a fault plan, a shorter lock wait, a longer
// group age. The library keeps no such state itself; tests hand this session
// to the program's calls (open_area, run_import, run_export, ...), as the
// program hands its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "file/file.h"
#include "msgbase/msgapi.h"
#include "msgbase/session.h"
#include "tests/support/test_env.h"

namespace tobrane {

namespace test {
// Made on first use, for the life of the test process; the session reaches
// its files through env().
TestEnv& env();
Session& session();

// The folder the env's relative paths resolve in (set by InFolder).
inline std::filesystem::path folder() { return env().folder; }

// The env's folder for as long as the object lives: the program's calls work
// in dir, as the program works in its current directory, and the process's
// own directory stays as it is.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir, TestEnv& env = test::env());
  ~InFolder();
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  TestEnv& env_;
  std::string previous_;
};
}  // namespace test

// The env's fault plan for as long as the object lives; it counts the
// reads and writes tried meanwhile, failed ones included.
class FaultInjector {
 public:
  explicit FaultInjector(const FaultPlan& plan, TestEnv& env = test::env());
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  uint64_t writes() const { return env_.writes; }
  uint64_t reads() const { return env_.reads; }

 private:
  TestEnv& env_;
};

// The session's lock wait for as long as the object lives.
class LockWaitOverride {
 public:
  explicit LockWaitOverride(std::chrono::milliseconds wait, Session& session = test::session());
  ~LockWaitOverride();
  LockWaitOverride(const LockWaitOverride&) = delete;
  LockWaitOverride& operator=(const LockWaitOverride&) = delete;

 private:
  Session& session_;
  std::chrono::milliseconds previous_;
};

// How old the session's groups may grow, for as long as the object lives:
// tests lengthen it, so that a slow machine does not cut their groups short.
class GroupAgeOverride {
 public:
  explicit GroupAgeOverride(std::chrono::milliseconds age, Session& session = test::session());
  ~GroupAgeOverride();
  GroupAgeOverride(const GroupAgeOverride&) = delete;
  GroupAgeOverride& operator=(const GroupAgeOverride&) = delete;

 private:
  Session& session_;
  std::chrono::milliseconds previous_;
};

}  // namespace tobrane
