// sync_area through a power cut: what was written to the area before it,
// in the .sqd and in the .sqi, is on the disk after it, whatever the disk
// kept of the writes made since. A power cut keeps or drops each file's
// unsynced writes on its own, so a .sqi left behind its .sqd is exactly what
// a missing sync of the index shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/checker.h"
#include "msgbase/msgapi.h"
#include "msgbase/session.h"
#include "msgbase/squish_format.h"
#include "tests/support/api_helpers.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/power_cut.h"

namespace tobrane::test {
namespace {

constexpr uint32_t ATTR_READ = 0x4;  // read by its addressee: the index's hash says so

uint32_t u32_at(const std::string& bytes, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

struct Change {
  const char* name;
  // Changes area A (two messages to "Joe User"), whose handle is open, before its sync.
  std::function<void(AreaHandle&)> make;
  uint32_t messages;  // that A then holds
  // The third record's hash, or the second's when there is no third, as the index must hold it.
  uint32_t last_hash;
};

// After the change, sync_area, a write that is never synced (another
// program's mark of message 1), and a power cut: every state the disk may
// come back in holds the change, in both files, and the area takes an
// append as before.
void expect_kept_through_a_cut(const Change& change) {
  SCOPED_TRACE(change.name);
  TempDir dir;
  InFolder in_folder(dir.path());
  Session& session = test::session();
  {
    AreaPtr area = open_area(session, "A", AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    for (const char* subject : {"First", "Second"}) {
      ASSERT_EQ(append_message(*area, make_header("Sysop", "Joe User", subject), "Text\r"), StatusCode::ok);
    }
    ASSERT_EQ(sync_area(*area), StatusCode::ok);
  }
  PowerCut cut(test::env(), 0);
  {
    AreaPtr area = open_area(session, "A", AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    change.make(*area);
    ASSERT_EQ(sync_area(*area), StatusCode::ok);
    MessagePtr first = open_message(*area, OPEN_READ_WRITE, 1);
    ASSERT_TRUE(first);
    ASSERT_EQ(mark_message(*first, ATTR_SENT, 0, 0), StatusCode::ok);
  }
  const std::vector<PowerCutState> states = cut.states(1, 4);
  ASSERT_GE(states.size(), 2u);
  for (const PowerCutState& state : states) {
    SCOPED_TRACE("the disk keeping " + state.name);
    state.restore();
    const std::string index = read_file(dir / "A.sqi");
    EXPECT_EQ(index.size(), std::size_t{change.messages} * squish::INDEX_RECORD_SIZE);
    const std::size_t last = std::min<std::size_t>(index.size() / squish::INDEX_RECORD_SIZE, change.messages);
    if (last > 0) {
      EXPECT_EQ(u32_at(index, (last - 1) * squish::INDEX_RECORD_SIZE + squish::index_offset::HASH), change.last_hash);
    }
    const Status checked = squish::check_area(test::env(), "A");
    EXPECT_TRUE(checked.ok()) << checked.message();
    AreaPtr area = open_area(session, "A", AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    EXPECT_EQ(area->message_count, change.messages);
    EXPECT_EQ(append_message(*area, make_header("Sysop", "Joe User", "Next"), "Next\r"), StatusCode::ok);
    EXPECT_EQ(area->message_count, change.messages + 1);
    close_area(area);
    EXPECT_TRUE(squish::check_area(test::env(), "A").ok());
  }
}

TEST(AreaPowerCut, WhatWasSyncedIsInBothFilesWhateverTheCutKeptOfTheLaterWrites) {
  const uint32_t joe = squish::name_hash("Joe User");
  const std::vector<Change> changes = {
      {"an append",
       [](AreaHandle& area) {
         ASSERT_EQ(append_message(area, make_header("Sysop", "Joe User", "Third"), "Third\r"), StatusCode::ok);
       },
       3, joe},
      {"a mark that changes the index's hash",
       [](AreaHandle& area) {
         MessagePtr message = open_message(area, OPEN_READ_WRITE, 2);
         ASSERT_TRUE(message);
         ASSERT_EQ(mark_message(*message, ATTR_READ, 0, 0), StatusCode::ok);
       },
       2, joe | squish::INDEX_HASH_READ},
  };
  for (const Change& change : changes) expect_kept_through_a_cut(change);
}

}  // namespace
}  // namespace tobrane::test
