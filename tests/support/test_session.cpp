/*
 * Holds the file env and session shared by the tests, and changes single settings of theirs for a
 * scope. The scoped objects for folder, lock wait and group age save the old value and put it
 * back, so nested ones must end in reverse order.
 */
#include "tests/support/test_session.h"

#include <cstdlib>

namespace tobrane {

namespace test {

TestEnv& env() {
  static TestEnv env;
  return env;
}

Session& session() {
  static SessionPtr session = [] {
    SessionPtr started;
    // No test could run without a session, so a failed start ends the process.
    if (open_api(ApiInfo{}, env(), &started) != StatusCode::ok) std::abort();
    return started;
  }();
  return *session;
}

InFolder::InFolder(const std::filesystem::path& dir, TestEnv& env) : env_(env), previous_(env.folder) {
  env_.folder = std::filesystem::absolute(dir).string();
}

InFolder::~InFolder() { env_.folder = previous_; }

}  // namespace test

FaultInjector::FaultInjector(const FaultPlan& plan, TestEnv& env) : env_(env) {
  env_.faults = plan;
  // Counting restarts with each plan, so fail_write 1 means the next write.
  env_.writes = 0;
  env_.reads = 0;
}

FaultInjector::~FaultInjector() { env_.faults.reset(); }

LockWaitOverride::LockWaitOverride(std::chrono::milliseconds wait, Session& session)
    : session_(session), previous_(session.files.lock_wait) {
  session_.files.lock_wait = wait;
}

LockWaitOverride::~LockWaitOverride() { session_.files.lock_wait = previous_; }

GroupAgeOverride::GroupAgeOverride(std::chrono::milliseconds age, Session& session)
    : session_(session), previous_(session.groups.max_age) {
  session_.groups.max_age = age;
}

GroupAgeOverride::~GroupAgeOverride() { session_.groups.max_age = previous_; }

}  // namespace tobrane
