// Reading messages in spans: a span says of every message what opening it
// alone says, across damaged frames, frames far apart or out of order, a
// file cut short, a failed read, and another writer's changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::get_le32;
using test::put_le32;

// What a reader learns of one message.
struct Seen {
  bool opens = false;
  std::string subject;
  uint32_t umsgid = 0;
  std::string text;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << (seen.opens ? "opens, " : "does not open, ") << seen.subject << ", " << seen.umsgid << ", "
             << seen.text.size() << " bytes";
}

Seen alone(AreaHandle& area, uint32_t n) {
  Seen seen;
  MessagePtr message = open_message(area, OPEN_READ_WRITE, n);
  MessageHeader header;
  if (!message || read_message(*message, &header, 0, 0, nullptr, 0, nullptr) != 0) return seen;
  seen.opens = true;
  seen.subject = header.subject;
  seen.umsgid = get_umsgid(*message);
  seen.text = test::read_text(area, n);
  return seen;
}

// Every message through spans, as a scan reads them; *spans counts the spans.
std::vector<Seen> in_runs(AreaHandle& area, int what, int* spans = nullptr) {
  std::vector<Seen> all;
  MessageSpan span;
  for (uint32_t n = 1; n <= area.message_count; ++n) {
    if (!span.holds(n)) {
      EXPECT_EQ(read_span(area, n, area.message_count, what, &span), StatusCode::ok);
      EXPECT_EQ(span.first(), n);
      if (spans != nullptr) ++*spans;
    }
    Seen seen;
    if (span.status(n) == StatusCode::ok) {
      seen.opens = true;
      MessageHeader header;
      span.header(n, &header);
      EXPECT_EQ(span.attributes(n), header.attr);
      seen.subject = header.subject;
      seen.umsgid = span.umsgid(n);
      uint32_t length = 0;
      if (const char* text = span.text(n, &length)) {
        seen.text.assign(text, length);
      } else {
        // A text the span does not hold is read through the message.
        MessagePtr message = open_span_message(area, span, n);
        EXPECT_TRUE(message);
        const int32_t size = message ? get_text_length(*message) : -1;
        seen.text.resize(static_cast<std::size_t>(std::max(size, 0)));
        if (size < 0 || read_message(*message, nullptr, 0, size, seen.text.data(), 0, nullptr) != size) {
          seen.text = "<unreadable>";
        }
      }
    }
    all.push_back(seen);
  }
  return all;
}

// Messages 1-6: a deleted message's frame between 1 and 2, 20 KB of free
// frame between 4 and 5 (farther than a span reaches between two headers),
// and message 6 longer than a span reads. Messages 1 and 3 carry no UMSGID
// in their headers, so that their records may be swapped.
test::SquishBuilder six_messages() {
  test::SquishBuilder builder;
  const auto text = [](int n, std::size_t size) {
    std::string t = "Text of message " + std::to_string(n) + "\r";
    t.resize(size, static_cast<char>('a' + n));
    return t;
  };
  for (int n = 1; n <= 6; ++n) {
    test::BuiltMessage m = test::with_text(text(n, n == 6 ? 200000 : 300 * static_cast<std::size_t>(n)));
    m.subject = "Message " + std::to_string(n);
    m.umsgid_in_header = n != 1 && n != 3;
    builder.message(m);
    if (n == 1) builder.free_frame(60);
    if (n == 4) builder.free_frame(20000);
  }
  return builder;
}

struct Change {
  const char* name;
  std::function<void(std::string& data, std::string& index)> before_open;
  // Made once both readers have opened the area and read its index, as
  // another program would.
  std::function<void(std::string& data)> after_open;
};

std::vector<Change> changes() {
  using S = std::string;
  const auto none = [](S&) {};
  return {
      {"none", [](S&, S&) {}, none},
      {"frame 2 damaged in the middle of a span", [](S& d, S& i) { put_le32(d, get_le32(i, 12), 0xDEADBEEF); }, none},
      {"frame 3 longer than the file", [](S& d, S& i) { put_le32(d, get_le32(i, 24) + 12, 0x7FFFFFF0); }, none},
      {"record 2 pointing into frame 1", [](S&, S& i) { put_le32(i, 12, get_le32(i, 0) + 10); }, none},
      {"record 3 being written by another program", [](S&, S& i) { put_le32(i, 24, 0); }, none},
      {"record 4 past the frames", [](S&, S& i) { put_le32(i, 36, 0xFFFFFF00); }, none},
      {"record 5 holding another UMSGID than its header", [](S&, S& i) { put_le32(i, 52, 77); }, none},
      {"records 1 and 3 swapped: a frame behind the span's start",
       [](S&, S& i) {
         const uint32_t first = get_le32(i, 0);
         put_le32(i, 0, get_le32(i, 24));
         put_le32(i, 24, first);
       },
       none},
      {"the file cut inside frame 5 after the open", [](S&, S&) {},
       [](S& d) { d.resize(six_messages().message_offset(5) + 100); }},
      {"the file cut one byte short of message 4's end after the open", [](S&, S&) {},
       [](S& d) { d.resize(six_messages().message_offset(4) + 28 + 238 + 1200 - 1); }},
      {"the file cut inside frame 6's text after the open", [](S&, S&) {},
       [](S& d) { d.resize(six_messages().message_offset(6) + 1000); }},
  };
}

TEST(MessageSpan, SaysOfEveryMessageWhatOpeningItAloneSays) {
  for (const int what : {SPAN_HEADERS, SPAN_TEXTS}) {
    for (const Change& change : changes()) {
      SCOPED_TRACE(std::string(change.name) + (what == SPAN_TEXTS ? ", with texts" : ", for headers"));
      test::TempDir dir;
      std::string data = six_messages().data();
      std::string index = six_messages().index();
      change.before_open(data, index);
      test::write_file(dir / "area.sqd", data);
      test::write_file(dir / "area.sqi", index);
      const std::string base = (dir / "area").string();
      AreaPtr by_run = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
      AreaPtr by_message = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
      ASSERT_TRUE(by_run && by_message);
      find_message(*by_run, 1);
      find_message(*by_message, 1);
      change.after_open(data);
      test::write_file(dir / "area.sqd", data);

      int spans = 0;
      const std::vector<Seen> seen = in_runs(*by_run, what, &spans);
      ASSERT_EQ(seen.size(), 6u);
      for (uint32_t n = 1; n <= 6; ++n) EXPECT_EQ(seen[n - 1], alone(*by_message, n)) << "message " << n;
      EXPECT_LT(spans, 6);
    }
  }
}

TEST(MessageSpan, ReadsNearbyFramesAtOnceAndSkipsFarGaps) {
  test::TempDir dir;
  six_messages().write(dir / "area");
  AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  MessageSpan span;
  uint32_t length = 0;
  for (const int what : {SPAN_HEADERS, SPAN_TEXTS}) {
    ASSERT_EQ(read_span(*area, 1, 6, what, &span), StatusCode::ok);
    // Messages 1 to 4 lie close together; 5 lies 20 KB further on.
    EXPECT_EQ(span.size(), 4u);
    EXPECT_NE(span.text(3, &length), nullptr);
    // The last one's text lies behind its header: read for texts only.
    EXPECT_EQ(span.text(4, &length) != nullptr, what == SPAN_TEXTS);
    ASSERT_EQ(read_span(*area, 5, 6, what, &span), StatusCode::ok);
    EXPECT_EQ(span.size(), 2u);
    EXPECT_EQ(span.text(6, &length), nullptr);  // longer than a span reads
  }

  EXPECT_EQ(read_span(*area, 0, 6, SPAN_HEADERS, &span), StatusCode::invalid_argument);
  EXPECT_EQ(read_span(*area, 3, 7, SPAN_TEXTS, &span), StatusCode::invalid_argument);
  EXPECT_EQ(read_span(*area, 1, 6, 2, &span), StatusCode::invalid_argument);
  EXPECT_EQ(span.size(), 0u);
}

// A frame whose message header the file no longer holds whole cannot be
// opened, whatever the span's buffer held before.
TEST(MessageSpan, AHeaderCutShortCannotBeOpened) {
  test::TempDir dir;
  six_messages().write(dir / "area");
  AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  find_message(*area, 1);
  std::string data = six_messages().data();
  data.resize(six_messages().message_offset(3) + 100);  // its header has no UMSGID to tell
  test::write_file(dir / "area.sqd", data);
  MessageSpan span;
  ASSERT_EQ(read_span(*area, 3, 6, SPAN_TEXTS, &span), StatusCode::ok);
  EXPECT_EQ(span.status(3), StatusCode::corrupt);
  EXPECT_FALSE(open_message(*area, OPEN_READ_WRITE, 3));
}

// A read that fails is the failure of the first message it was for; the
// next span reads the rest, and nothing is left of it.
TEST(MessageSpan, AFailedReadFailsItsFirstMessageOnly) {
  test::TempDir dir;
  six_messages().write(dir / "area");
  const std::string base = (dir / "area").string();
  bool hit_a_message = false;
  for (uint64_t failing = 1;; ++failing) {
    SCOPED_TRACE("read " + std::to_string(failing) + " fails");
    AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    FaultInjector faults(FaultPlan{.fail_read = failing});
    const std::vector<Seen> seen = in_runs(*area, SPAN_TEXTS);
    if (failing > faults.reads()) break;
    int failed = 0;
    for (const Seen& s : seen) failed += s.opens && s.text != "<unreadable>" ? 0 : 1;
    EXPECT_LE(failed, 1);
    hit_a_message = hit_a_message || failed == 1;
  }
  EXPECT_TRUE(hit_a_message);
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  for (const Seen& s : in_runs(*area, SPAN_TEXTS)) EXPECT_TRUE(s.opens);
}

// Nothing read before is served again: each span is read from the file, and
// a message opened from a span is marked as stored at that moment.
TEST(MessageSpan, ARunReadAfterAnotherWriterChangedTheAreaSeesTheChange) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  AreaPtr ours = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(ours);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(test::append_message(*ours, test::make_header("A", "B", text, ATTR_LOCAL), text), StatusCode::ok);
  }
  AreaPtr other = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(other);
  MessageSpan span;
  ASSERT_EQ(read_span(*ours, 1, 3, SPAN_HEADERS, &span), StatusCode::ok);
  ASSERT_EQ(span.size(), 3u);

  MessagePtr theirs = open_message(*other, OPEN_READ_WRITE, 2);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(mark_message(*theirs, ATTR_PRIVATE, 0, 0), StatusCode::ok);
  ASSERT_EQ(test::append_message(*other, test::make_header("C", "D", "four"), "four"), StatusCode::ok);
  EXPECT_EQ(span.attributes(2) & ATTR_PRIVATE, 0u);  // the span is what was read

  // Marked through the span read before: the other program's bit stays.
  MessagePtr mine = open_span_message(*ours, span, 2);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mark_message(*mine, ATTR_SENT, ATTR_LOCAL, ATTR_SENT), StatusCode::ok);
  ASSERT_EQ(lock_area(*ours), StatusCode::ok);
  ASSERT_EQ(read_span(*ours, 1, 3, SPAN_TEXTS, &span), StatusCode::ok);
  unlock_area(*ours);
  EXPECT_EQ(span.attributes(2) & (ATTR_PRIVATE | ATTR_SENT), ATTR_PRIVATE | ATTR_SENT);
  uint32_t length = 0;
  const char* text = span.text(3, &length);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, length), std::string("three\0", 6));

  // A span belongs to the area it was read from.
  EXPECT_FALSE(open_span_message(*other, span, 2));
}

}  // namespace
}  // namespace tobrane
