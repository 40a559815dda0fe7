// In the test binary, a sync under an area lock fails the test that made it
// (see TestEnv::broken_rule), whichever test that is.
#include <gtest/gtest.h>

#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

void fail_the_test(const std::string& what) { ADD_FAILURE() << what; }

const bool registered = [] {
  env().broken_rule = fail_the_test;
  return true;
}();

}  // namespace
}  // namespace tobrane::test
