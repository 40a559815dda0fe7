// `tobrane OUT` over an area with corrupt frames or a corrupt index, ahead of
// a sound one: the export reports what it cannot read, exports what it can,
// does not crash, and changes no byte of an area but the marks of the
// messages it exported and the area's high-water mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

constexpr uint32_t EXPORTED = ATTR_SENT | ATTR_SCANNED;
constexpr int BAD_MESSAGES = 4;

// The number fills five columns and five backspaces follow, so the next number overwrites it: 1
// gives the digit, four spaces and five backspaces.
std::string progress(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%-5d", n);
  return std::string(text) + std::string(5, '\b');
}

// The area's scan line, with "Error: Can't open message" after each number
// in unreadable.
std::string scan_line(int area, int count, const std::set<int>& unreadable) {
  std::string line = "Area #" + std::to_string(area) + ": 1-";
  for (int n = 1; n <= count; ++n) {
    line += progress(n);
    if (unreadable.count(n) != 0) line += "Error: Can't open message\n";
  }
  return line + "\n";
}

struct Files {
  std::string data;
  std::string index;
  // Where message n starts in the data file, n counting from 1: index records are 12 bytes long
  // and begin with that offset, so n = 3 reads bytes 24 to 27. It uses the index as it is now,
  // damage included.
  uint32_t frame(int n) const { return get_le32(index, static_cast<std::size_t>(n - 1) * 12); }
};

// When area_opens is false, unreadable and order stay empty: the area costs one error and yields
// no message.
struct Corruption {
  const char* name;
  std::function<void(Files&)> apply;
  bool area_opens;
  std::set<int> unreadable;        // messages that cannot be opened
  std::vector<std::string> order;  // subjects exported from the bad area, in order
};

// A subject's position is its message's umsgid minus one, as the messages are appended in this
// order to a new area.
const std::vector<std::string> ALL = {"Bad 0", "Bad 1", "Bad 2", "Bad 3"};

TEST(CorruptAreas, AnExportReportsWhatItCannotReadAndMarksOnlyWhatItExported) {
  // Offsets 12, 24 and 36 in the index are the records of messages 2, 3 and 4. Within a frame, +4
  // is the link to the next frame, +12 the frame's length, +16 the message's length, +20 that of
  // the control information, +24 the frame type and +28 the attributes. The cyclic chain and the
  // swapped records make nothing unreadable, since the export goes by the index.
  const std::vector<Corruption> cases = {
      {"a frame with a wrong id", [](Files& f) { put_le32(f.data, f.frame(2), 0xDEADBEEF); }, true, {2},
       {"Bad 0", "Bad 2", "Bad 3"}},
      {"an index record past the end of the data",
       [](Files& f) { put_le32(f.index, 2 * 12, static_cast<uint32_t>(f.data.size() + 1000)); }, true, {3},
       {"Bad 0", "Bad 1", "Bad 3"}},
      {"an index record pointing into a frame", [](Files& f) { put_le32(f.index, 0, f.frame(1) + 10); }, true, {1},
       {"Bad 1", "Bad 2", "Bad 3"}},
      {"an index record naming another message's frame", [](Files& f) { put_le32(f.index, 12, f.frame(3)); }, true,
       {2}, {"Bad 0", "Bad 2", "Bad 3"}},
      {"an index record being written by another program", [](Files& f) { put_le32(f.index, 36, 0); }, true, {4},
       {"Bad 0", "Bad 1", "Bad 2"}},
      {"a frame running past end_frame", [](Files& f) { put_le32(f.data, f.frame(4) + 12, 0x7FFFFFF0); }, true, {4},
       {"Bad 0", "Bad 1", "Bad 2"}},
      {"a message longer than its frame",
       [](Files& f) { put_le32(f.data, f.frame(1) + 16, get_le32(f.data, f.frame(1) + 12) + 1); }, true, {1},
       {"Bad 1", "Bad 2", "Bad 3"}},
      {"control information past the message", [](Files& f) { put_le32(f.data, f.frame(2) + 20, 0xFFFFFF00); }, true,
       {2}, {"Bad 0", "Bad 2", "Bad 3"}},
      {"a message frame marked free", [](Files& f) { f.data[f.frame(3) + 24] = 1; }, true, {3},
       {"Bad 0", "Bad 1", "Bad 3"}},
      {"a message chain with a cycle", [](Files& f) { put_le32(f.data, f.frame(4) + 4, f.frame(1)); }, true, {}, ALL},
      {"index records out of order",
       [](Files& f) {
         // Record 2 has to be saved first, since the next line overwrites it with record 3.
         const std::string second = f.index.substr(12, 12);
         f.index.replace(12, 12, f.index.substr(24, 12));
         f.index.replace(24, 12, second);
       },
       true, {}, {"Bad 0", "Bad 2", "Bad 1", "Bad 3"}},
      {"an index shorter than num_msg", [](Files& f) { f.index.resize(f.index.size() - 1); }, false, {}, {}},
      {"a data file cut inside the last text", [](Files& f) { f.data.resize(f.data.size() - 3); }, false, {}, {}},
      {"end_frame beyond the file", [](Files& f) { put_le32(f.data, 120, static_cast<uint32_t>(f.data.size() + 1)); },
       false, {}, {}},
      {"a base header length of 0", [](Files& f) { put_le16(f.data, 0, 0); }, false, {}, {}},
      {"num_msg apart from high_msg", [](Files& f) { put_le32(f.data, 8, 3); }, false, {}, {}},
      {"a data file of 100 bytes", [](Files& f) { f.data.resize(100); }, false, {}, {}},
      {"an empty data file", [](Files& f) { f.data.clear(); }, false, {}, {}},
  };

  TempDir original;
  {
    // The handles live only in this block, so both areas are released before their files are read
    // as the sound copy.
    AreaPtr bad =
        open_area(test::session(), (original / "BAD").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    AreaPtr good =
        open_area(test::session(), (original / "GOOD").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(bad && good);
    for (int i = 0; i < BAD_MESSAGES; ++i) {
      ASSERT_EQ(append_message(*bad, make_header("Sysop", "All", ALL[static_cast<std::size_t>(i)], ATTR_LOCAL),
                               "Text " + std::to_string(i) + "\r"), StatusCode::ok);
    }
    ASSERT_EQ(append_message(*good, make_header("Sysop", "All", "Good", ATTR_LOCAL), "Fine\r"), StatusCode::ok);
  }
  const Files sound{read_file(original / "BAD.sqd"), read_file(original / "BAD.sqi")};

  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Files files = sound;
    c.apply(files);
    write_file(dir / "BAD.sqd", files.data);
    write_file(dir / "BAD.sqi", files.index);
    fs::copy_file(original / "GOOD.sqd", dir / "GOOD.sqd");
    fs::copy_file(original / "GOOD.sqi", dir / "GOOD.sqi");
    // Both areas share one packet id, so their replies land in one REPLY.MSG; the sound area comes
    // second to show that the export goes on after the damage.
    write_file(dir / "Tobrane.Cfg", "1 BAD REPLY\n2 GOOD REPLY\n");

    const RunResult result = run_tobrane(dir.path(), {"OUT"});

    // The one added is the sound area's message: a wrong frame id gives 3 + 1 = 4 exported and 1
    // error, an area that does not open 0 + 1 = 1 exported and 1 error.
    const int exported = static_cast<int>(c.order.size()) + 1;
    const int errors = c.area_opens ? static_cast<int>(c.unreadable.size()) : 1;
    const std::string bad_part =
        c.area_opens ? scan_line(1, BAD_MESSAGES, c.unreadable) : std::string("Error: Can't open area #1\n");
    EXPECT_EQ(result.err, BANNER + bad_part + scan_line(2, 1, {}) + "\n\nMessages exported: " +
                              std::to_string(exported) + ", Errors: " + std::to_string(errors) + "\n");
    EXPECT_EQ(result.exit_code, errors == 0 ? 0 : 1);

    // The reply holds what could be read, in index order, and the sound area's message.
    std::vector<std::string> subjects;
    const std::string reply = read_file(dir / "REPLY.MSG");
    // The first block is no message, so the walk starts at 128. The count at +116 includes the
    // header block: "Text 0" with its tear line fits one block, which gives a count of 2 and moves
    // from 128 to 384.
    for (std::size_t at = 128; at + 128 <= reply.size();) {
      std::string subject = reply.substr(at + 71, 25);
      subjects.push_back(subject.erase(subject.find_last_not_of(' ') + 1));
      at += std::stoul(reply.substr(at + 116, 6)) * 128;
    }
    std::vector<std::string> expected_subjects = c.order;
    expected_subjects.push_back("Good");
    EXPECT_EQ(subjects, expected_subjects);

    // Byte for byte: the exported messages' attributes and the mark changed,
    // nothing else.
    std::string expected_data = files.data;
    if (c.area_opens) {
      for (int n = 1; n <= BAD_MESSAGES; ++n) {
        const uint32_t frame = files.frame(n);
        const uint32_t umsgid = get_le32(files.index, static_cast<std::size_t>(n - 1) * 12 + 4);
        // Looked up by umsgid, not by n: with records 2 and 3 swapped, n = 2 has umsgid 3 and is
        // "Bad 2".
        const std::string& subject = ALL[umsgid - 1];
        // This must come before the data is touched: an unreadable message's frame offset may lie
        // past the end of the data.
        if (std::find(c.order.begin(), c.order.end(), subject) == c.order.end()) continue;
        put_le32(expected_data, frame + 28, get_le32(expected_data, frame + 28) | EXPORTED);
      }
      // The mark takes the umsgid in the last index record, bytes 40 to 43, even if that message
      // could not be opened: zeroing its frame offset at 36 leaves umsgid 4 in place.
      put_le32(expected_data, 16, get_le32(files.index, (BAD_MESSAGES - 1) * 12 + 4));
    }
    EXPECT_EQ(to_hex(read_file(dir / "BAD.sqd")), to_hex(expected_data));
    EXPECT_EQ(read_file(dir / "BAD.sqi"), files.index);
  }
}

}  // namespace
}  // namespace tobrane::test
