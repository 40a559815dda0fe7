// The numbering of an area larger than the part of its index held in memory:
// every number, UMSGID and mark found wherever it lies, going forward and back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

// Far more messages than one window of the index; UMSGIDs 2, 4, 6, ... so
// that no number is its own UMSGID.
constexpr uint32_t MESSAGES = 12000;

std::string text_of(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n));
  return text;
}

uint32_t umsgid_of(AreaHandle& area, uint32_t n) {
  MessageHeader header;
  return test::read_header(area, n, &header) ? header.umsgid : 0;
}

TEST(Numbering, ALargeAreaFindsEveryNumberUmsgidAndMarkWhereverItLies) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  test::SquishBuilder built;
  for (uint32_t n = 1; n <= MESSAGES; ++n) built.message(test::with_text(text_of(n), 2 * n));
  built.high_water(2 * 11000 + 1).write(base);
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  ASSERT_EQ(area->message_count, MESSAGES);

  // A scan from the first message to the last, then numbers far apart.
  for (uint32_t n = 1; n <= MESSAGES; ++n) ASSERT_EQ(umsgid_of(*area, n), 2 * n) << n;
  for (uint32_t n : {3u, 11999u, 6000u, 5461u, 5462u, 1u, 12000u}) EXPECT_EQ(umsgid_of(*area, n), 2 * n) << n;
  EXPECT_EQ(test::read_text(*area, 9000), text_of(9000));
  EXPECT_FALSE(open_message(*area, OPEN_READ_WRITE, MESSAGES + 1));

  // UMSGIDs outside the part in memory, found and not found.
  EXPECT_EQ(find_message(*area, 2 * 9000), 9000u);
  EXPECT_EQ(find_message(*area, 2 * 7), 7u);
  EXPECT_EQ(find_message(*area, 2 * 9000 + 1), 0u);
  EXPECT_EQ(find_message(*area, 2 * MESSAGES + 2), 0u);
  EXPECT_EQ(find_message(*area, 1), 0u);

  // The mark names the last message at or below it, wherever it lies.
  EXPECT_EQ(get_high_water(*area), 11000u);
  ASSERT_EQ(set_high_water(*area, 2), StatusCode::ok);
  EXPECT_EQ(get_high_water(*area), 2u);
  ASSERT_EQ(set_high_water(*area, MESSAGES), StatusCode::ok);
  EXPECT_EQ(get_high_water(*area), MESSAGES);

  // Appends join the numbering at its end.
  ASSERT_EQ(test::append_message(*area, test::make_header("A", "B", "C"), "after"), StatusCode::ok);
  EXPECT_EQ(area->message_count, MESSAGES + 1);
  EXPECT_EQ(umsgid_of(*area, MESSAGES + 1), 2 * MESSAGES + 1);
  EXPECT_EQ(umsgid_of(*area, 2), 4u);
  EXPECT_EQ(find_message(*area, 2 * MESSAGES + 1), MESSAGES + 1);
}

}  // namespace
}  // namespace tobrane
