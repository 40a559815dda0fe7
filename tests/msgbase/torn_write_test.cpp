// Torn writes: a write that fails after part of its bytes reached the file,
// as one does that stops at a file size limit. Every write of an append, a
// header change and a mark is torn in turn, and the change is undone to the
// last byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "file/file.h"
#include "msgbase/checker.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish_format.h"
#include "tests/support/api_helpers.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

struct Change {
  const char* name;
  std::function<StatusCode(AreaHandle&)> apply;
};

StatusCode mark_sent(AreaHandle& area, uint32_t n) {
  MessagePtr message = open_message(area, OPEN_READ_WRITE, n);
  if (!message) return StatusCode::not_found;
  // The read bit gives a new index hash as well: two writes to tear.
  return mark_message(*message, ATTR_SENT | ATTR_SCANNED | squish::ATTR_READ, 0, 0);
}

const Change CHANGES[] = {
    {"append", [](AreaHandle& a) { return append_message(a, make_header("X", "Y", "Z"), std::string(300, 'n')); }},
    {"header change", [](AreaHandle& a) { return mark_sent(a, 2); }},
    {"mark", [](AreaHandle& a) { return set_high_water(a, 2); }},
};

TEST(TornWrites, EveryWriteOfAChangeIsUndoneWhenTorn) {
  for (const Change& change : CHANGES) {
    for (uint64_t n = 1;; ++n) {
      bool past_the_last_write = false;
      for (std::size_t torn : {std::size_t{1}, std::size_t{3}, std::size_t{100}, std::size_t{255}}) {
        SCOPED_TRACE(std::string(change.name) + ", write " + std::to_string(n) + " torn after " +
                     std::to_string(torn) + " bytes");
        TempDir dir;
        const std::string base = (dir / "area").string();
        AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
        ASSERT_TRUE(area);
        ASSERT_EQ(append_message(*area, make_header("A", "Some One", "C", ATTR_LOCAL), "one"), StatusCode::ok);
        ASSERT_EQ(append_message(*area, make_header("A", "Some One", "C", ATTR_LOCAL), "two"), StatusCode::ok);
        ASSERT_EQ(set_high_water(*area, 1), StatusCode::ok);
        const std::string data = read_file(base + ".sqd");
        const std::string index = read_file(base + ".sqi");

        StatusCode result = StatusCode::ok;
        uint64_t writes = 0;
        {
          FaultPlan plan;
          plan.fail_write = n;
          plan.torn_bytes = torn;
          FaultInjector faults(plan);
          result = change.apply(*area);
          writes = faults.writes();
        }
        if (n > writes) {
          EXPECT_EQ(result, StatusCode::ok);
          past_the_last_write = true;
          continue;
        }
        EXPECT_NE(result, StatusCode::ok);
        EXPECT_EQ(read_file(base + ".sqd"), data);
        EXPECT_EQ(read_file(base + ".sqi"), index);
        // The same open area goes on.
        ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), "after"), StatusCode::ok);
        EXPECT_TRUE(squish::check_area(test::env(), base).ok()) << squish::check_area(test::env(), base).message();
        EXPECT_EQ(read_text(*area, 3), std::string("after\0", 6));
      }
      if (past_the_last_write) break;
    }
  }
}

}  // namespace
}  // namespace tobrane::test
