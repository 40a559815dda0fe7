// One valid base, damaged one way at a time. Each damage has its outcome:
// the open fails, or just the damaged message fails, or only the full check
// sees it; an append either works or fails leaving the files as they were.
// Under the sanitizers this also shows that nothing crashes or reads wild.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "msgbase/checker.h"
#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::put_le16;
using test::put_le32;

// Messages 1-3 with a deleted message's frame between 1 and 2.
test::SquishBuilder valid_base() {
  // Has to build the same bytes on each call: M1 to FREE come from separate calls and serve as
  // offsets into bases built later. Message 3 is added last, so an append links from its frame.
  test::SquishBuilder builder;
  builder.message(test::with_text("first"))
      .free_frame(60)
      .message(test::with_text("second"))
      .message(test::with_text("third"));
  return builder;
}

// Good for 1 to 3 only, since any other n gives "third". The builder's texts read back without a
// final zero byte, unlike appended ones, where "new" comes back as four bytes.
std::string expected_text(uint32_t n) { return n == 1 ? "first" : n == 2 ? "second" : "third"; }

// A change to the bytes of a valid base and what must follow. When opens is false the test goes no
// further than the open, so unreadable and append_works count only for rows that open.
struct Damage {
  const char* name;
  std::function<void(std::string& data, std::string& index, const test::SquishBuilder& b)> apply;
  bool opens;
  std::set<uint32_t> unreadable;  // messages that fail to open when the area does
  // True means message 4 must read back after the append; false means the append must fail with
  // both files byte for byte as the damage left them.
  bool append_works;
};

// Offsets of frames in the data file. The rows add a field's place to them: +4 is the next link,
// +8 the previous one, +12 the frame's length, +16 the message's, +24 the type.
const uint32_t M1 = valid_base().message_offset(1);
const uint32_t M2 = valid_base().message_offset(2);
const uint32_t M3 = valid_base().message_offset(3);
const uint32_t FREE = valid_base().free_offset(1);

// Index records take 12 bytes: record 2 starts at 12, and record 3's UMSGID lies at 24 + 4 = 28. A
// cut to 30 leaves two records and half of the third.
std::vector<Damage> damages() {
  using S = std::string;
  using B = test::SquishBuilder;
  // Where num_msg is raised to 4 for an index of three records, uid goes up to 9 as well, so that
  // the count stays below uid and the missing fourth record is what the open must notice. A wrong
  // id in the last frame costs both message 3 and the append, which has to write its link into
  // that frame.
  return {
      {"data file empty", [](S& d, S&, const B&) { d.clear(); }, false, {}, false},
      {"data file shorter than its header", [](S& d, S&, const B&) { d.resize(100); }, false, {}, false},
      {"data file cut inside the last frame", [](S& d, S&, const B&) { d.resize(d.size() - 3); }, false, {}, false},
      {"header length 200", [](S& d, S&, const B&) { put_le16(d, 0, 200); }, false, {}, false},
      {"frame header size 30", [](S& d, S&, const B&) { put_le16(d, 130, 30); }, false, {}, false},
      {"num_msg apart from high_msg", [](S& d, S&, const B&) { put_le32(d, 8, 2); }, false, {}, false},
      {"num_msg far beyond uid", [](S& d, S&, const B&) { put_le32(d, 4, 900); put_le32(d, 8, 900); }, false, {}, false},
      {"index shorter than num_msg",
       [](S& d, S&, const B&) { put_le32(d, 4, 4); put_le32(d, 8, 4); put_le32(d, 20, 9); }, false, {}, false},
      {"index cut inside record 3", [](S&, S& i, const B&) { i.resize(30); }, false, {}, false},
      {"end_frame past the file", [](S& d, S&, const B&) { put_le32(d, 120, static_cast<uint32_t>(d.size() + 1)); }, false, {}, false},
      {"end_frame inside the header", [](S& d, S&, const B&) { put_le32(d, 120, 100); }, false, {}, false},
      {"begin_frame past end_frame", [](S& d, S&, const B&) { put_le32(d, 104, 0xFFFFFF00); }, false, {}, false},
      {"free_frame inside the header", [](S& d, S&, const B&) { put_le32(d, 112, 10); }, false, {}, false},

      {"frame 2 with a wrong id", [](S& d, S&, const B&) { put_le32(d, M2, 0x12345678); }, true, {2}, true},
      {"frame 2 marked free", [](S& d, S&, const B&) { put_le16(d, M2 + 24, 1); }, true, {2}, true},
      {"frame 2 of an unknown type", [](S& d, S&, const B&) { put_le16(d, M2 + 24, 77); }, true, {2}, true},
      {"frame 2 with huge clen", [](S& d, S&, const B&) { put_le32(d, M2 + 20, 0xFFFFFFF0); }, true, {2}, true},
      {"frame 2 message longer than frame", [](S& d, S&, const B&) { put_le32(d, M2 + 16, 1000); }, true, {2}, true},
      {"frame 2 message shorter than its header", [](S& d, S&, const B&) { put_le32(d, M2 + 16, 10); }, true, {2}, true},
      {"frame 2 length past the file",
       [](S& d, S&, const B&) { put_le32(d, M2 + 12, 0xFFFFFFFF); put_le32(d, M2 + 16, 0xFFFFFFFF); }, true, {2}, true},
      {"record 2 points past the file", [](S&, S& i, const B&) { put_le32(i, 12, 0xFFFFFFF0); }, true, {2}, true},
      {"record 2 points into the header", [](S&, S& i, const B&) { put_le32(i, 12, 100); }, true, {2}, true},
      {"record 2 points at the last bytes", [](S& d, S&i, const B&) { put_le32(i, 12, static_cast<uint32_t>(d.size() - 10)); }, true, {2}, true},
      {"record 2 points at the free frame", [](S&, S& i, const B&) { put_le32(i, 12, FREE); }, true, {2}, true},
      {"record 2 points at message 3", [](S&, S& i, const B&) { put_le32(i, 12, M3); }, true, {2}, true},
      {"record 3 UMSGID differs from its header", [](S&, S& i, const B&) { put_le32(i, 28, 2); }, true, {3}, true},

      // Reads go through the index; the chains matter to appends and to check.
      {"message chain with a cycle", [](S& d, S&, const B&) { put_le32(d, M3 + 4, M1); }, true, {}, true},
      {"message chain broken prev", [](S& d, S&, const B&) { put_le32(d, M2 + 8, M3); }, true, {}, true},
      {"free chain with a cycle", [](S& d, S&, const B&) { put_le32(d, FREE + 4, FREE); }, true, {}, true},
      {"last_frame at the free frame", [](S& d, S&, const B&) { put_le32(d, 108, FREE); }, true, {}, false},
      {"last_frame with a wrong id", [](S& d, S&, const B&) { put_le32(d, M3, 0); }, true, {3}, false},
      {"begin_frame 0 with messages", [](S& d, S&, const B&) { put_le32(d, 104, 0); }, true, {}, false},
  };
}

// The order of check, open, reads and append matters: an append changes the files and could mend
// links that the steps before it are meant to meet damaged.
TEST(Corruption, EachDamageHasItsOutcome) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    test::TempDir dir;
    const test::SquishBuilder builder = valid_base();
    std::string data = builder.data();
    std::string index = builder.index();
    damage.apply(data, index, builder);
    test::write_file(dir / "area.sqd", data);
    test::write_file(dir / "area.sqi", index);
    const std::string base = (dir / "area").string();

    // The full check must reject each row, also those where the area opens and all three messages
    // read, such as the free frame whose next link points to itself.
    EXPECT_FALSE(squish::check_area(test::env(), base).ok());
    AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    EXPECT_EQ(bool(area), damage.opens);
    if (!area) {
      // Creating over a damaged base must not "repair" it either.
      EXPECT_FALSE(open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH));
      EXPECT_EQ(test::read_file(dir / "area.sqd"), data);
      EXPECT_EQ(test::read_file(dir / "area.sqi"), index);
      continue;
    }
    ASSERT_EQ(area->message_count, 3u);
    for (uint32_t n = 1; n <= 3; ++n) {
      const bool readable = damage.unreadable.count(n) == 0;
      // A damaged message must fail alone: with frame 2 broken, 1 and 3 still open and give their
      // text.
      EXPECT_EQ(bool(open_message(*area, OPEN_READ_WRITE, n)), readable) << "message " << n;
      if (readable) {
        EXPECT_EQ(test::read_text(*area, n), expected_text(n));
      }
    }
    get_high_water(*area);

    const StatusCode appended = test::append_message(*area, test::make_header("A", "B", "C"), "new");
    EXPECT_EQ(appended == StatusCode::ok, damage.append_works);
    if (appended == StatusCode::ok) {
      EXPECT_EQ(area->message_count, 4u);
      EXPECT_EQ(test::read_text(*area, 4), std::string("new\0", 4));
    } else {
      // The reference is the damaged bytes, not the valid base: a failed append may not mend a
      // part of the damage either.
      EXPECT_EQ(test::read_file(dir / "area.sqd"), data);
      EXPECT_EQ(test::read_file(dir / "area.sqi"), index);
    }
  }
}

// The link that closes the cycle sits in the last frame, in the very field an append rewrites to
// point at its new frame. So after one append the chain runs 1, 2, 3, 4 and ends.
TEST(Corruption, AnAppendMendsAChainCycleThroughTheLastFrame) {
  test::TempDir dir;
  const test::SquishBuilder builder = valid_base();
  std::string data = builder.data();
  put_le32(data, M3 + 4, M1);
  test::write_file(dir / "area.sqd", data);
  test::write_file(dir / "area.sqi", builder.index());
  AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  ASSERT_EQ(test::append_message(*area, test::make_header("A", "B", "C"), "new"), StatusCode::ok);
  EXPECT_EQ(squish::check_area(test::env(), (dir / "area").string()).message(), "");
}

// Every cut of either file: the open and every read fail cleanly or work.
TEST(Corruption, EveryTruncationOpensOrFailsCleanly) {
  const test::SquishBuilder builder = valid_base();
  const std::string data = builder.data();
  const std::string index = builder.index();
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  // One counter walks through both files: below data.size() it cuts the .sqd beside a whole .sqi,
  // from there on the .sqi keeps cut - data.size() bytes. The last value leaves both whole.
  for (std::size_t cut = 0; cut <= data.size() + index.size(); ++cut) {
    const bool cut_data = cut < data.size();
    // New files each time: rewriting a file in place makes ext4 flush it.
    test::fs::remove(dir / "area.sqd");
    test::fs::remove(dir / "area.sqi");
    test::write_file(dir / "area.sqd", cut_data ? data.substr(0, cut) : data);
    test::write_file(dir / "area.sqi", cut_data ? index : index.substr(0, cut - data.size()));
    AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    // Both files must be whole up to what the header describes.
    const bool whole = cut_data ? false : cut - data.size() >= 36;
    // Three messages need 3 * 12 = 36 bytes of index: with 35 the open must fail, with 36 it
    // succeeds. ASSERT ends the test at the first wrong cut, and the message names it.
    ASSERT_EQ(bool(area), whole) << "cut " << cut;
    if (area) {
      for (uint32_t n = 1; n <= area->message_count; ++n) EXPECT_EQ(test::read_text(*area, n), expected_text(n));
    }
  }
}

}  // namespace
}  // namespace tobrane
