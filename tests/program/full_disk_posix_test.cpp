// Full disks. The built tobrane runs with a limit on the size of every file it
// writes (a write past it fails, as on a full disk), swept over many limits:
// an export marks exactly the messages its reply file holds and loses none
// for a later run; an import stores whole messages up to the limit, reports
// each one it cannot store and loses nothing stored before. In-process, a
// message whose mark cannot be written stays for the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "file/file.h"
#include "msgbase/squish_format.h"
#include "qwk/export.h"
#include "tests/support/api_helpers.h"
#include "tests/support/squish_builder.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

constexpr uint32_t EXPORTED = ATTR_SENT | ATTR_SCANNED;

std::vector<uint32_t> attrs_of(const std::string& base) {
  std::vector<uint32_t> attrs;
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  EXPECT_TRUE(area) << base;
  if (!area) return attrs;
  for (uint32_t n = 1; n <= area->message_count; ++n) {
    MessageHeader header;
    EXPECT_TRUE(read_header(*area, n, &header));
    attrs.push_back(header.attr);
  }
  return attrs;
}

uint32_t mark_of(const std::string& base) {
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  return area ? get_high_water(*area) : 0xFFFFFFFF;
}

bool selected(uint32_t attr) { return (attr & ATTR_LOCAL) != 0 && (attr & EXPORTED) == 0; }

const std::vector<AreaMessage> FIRST = {
    {ATTR_LOCAL, "Short\r"}, {0, "Not from here\r"}, {ATTR_LOCAL, std::string(300, 'm') + "\r"}};
const std::vector<AreaMessage> SECOND = {
    {ATTR_LOCAL, std::string(700, 'n') + "\r--- Editor\r"}, {ATTR_LOCAL | ATTR_PRIVATE, "x"}, {ATTR_LOCAL, "Last\r"}};

class FullDisk : public ::testing::Test {
 protected:
};

TEST_F(FullDisk, AnExportMarksExactlyWhatItsReplyFileHoldsAndLosesNothing) {
  TempDir original;
  make_area(original / "FIRST", FIRST);
  make_area(original / "SECOND", SECOND);
  write_file(original / "Tobrane.Cfg", "1 FIRST REPLY\n2 SECOND REPLY\n");
  auto copy_of_original = [&](const TempDir& dir) {
    for (const char* name : {"FIRST.sqd", "FIRST.sqi", "SECOND.sqd", "SECOND.sqi", "Tobrane.Cfg"}) {
      fs::copy_file(original / name, dir / name);
    }
  };

  // Without a limit: the reply every cut one is measured against.
  std::vector<std::string> all_replies;
  std::size_t full_size = 0;
  {
    TempDir dir;
    copy_of_original(dir);
    ASSERT_EQ(run_tobrane(dir.path(), {"OUT"}).exit_code, 0);
    const std::string reply = read_file(dir / "REPLY.MSG");
    full_size = reply.size();
    for (const std::string& m : reply_messages(reply)) all_replies.push_back(without_logical_number(m));
    ASSERT_EQ(all_replies.size(), 5u);
  }

  bool cut_inside = false;
  for (uint64_t limit = 0; limit <= full_size + 128; limit += 97) {
    SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
    TempDir dir;
    copy_of_original(dir);
    const RunResult result = RunningTobrane(dir.path(), {"OUT"}, limit).wait();
    const std::string reply = fs::exists(dir / "REPLY.MSG") ? read_file(dir / "REPLY.MSG") : "";
    if (result.exit_code == 2) {
      // The reply file filled up, or its journal did: the text names which.
      EXPECT_TRUE(result.err.ends_with("Fatal Error: Can't write REPLY.MSG\n") ||
                  result.err.ends_with("Fatal Error: Can't write REPLY.MSG.journal\n"))
          << result.err;
      cut_inside = cut_inside || reply.size() > 128;
    } else if (result.exit_code == 1) {
      // An area could not take a mark: that message was taken back out.
      EXPECT_NE(result.err.find("Error: Can't mark message\n"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(reply.size(), full_size);
    }

    // The reply holds exactly the marked messages, in order, numbered from 1;
    // nothing else in the areas changed, byte for byte.
    std::vector<std::string> in_reply;
    for (const std::string& m : reply_messages(reply)) {
      EXPECT_EQ(static_cast<uint8_t>(m[125]) | static_cast<uint8_t>(m[126]) << 8, in_reply.size() + 1);
      in_reply.push_back(without_logical_number(m));
    }
    std::vector<std::string> marked;
    std::size_t export_order = 0;
    for (const char* name : {"FIRST", "SECOND"}) {
      const std::string base = (dir / name).string();
      const std::vector<AreaMessage>& made = std::string(name) == "FIRST" ? FIRST : SECOND;
      const std::vector<uint32_t> attrs = attrs_of(base);
      ASSERT_EQ(attrs.size(), made.size());
      std::string expected_data = read_file(original / (std::string(name) + ".sqd"));
      const std::string index = read_file(original / (std::string(name) + ".sqi"));
      const uint32_t mark = mark_of(base);
      for (std::size_t i = 0; i < made.size(); ++i) {
        if (!selected(made[i].attr)) {
          EXPECT_EQ(attrs[i], made[i].attr | squish::ATTR_UMSGID_VALID);
          continue;
        }
        const std::size_t order = export_order++;
        if ((attrs[i] & EXPORTED) == EXPORTED) {
          marked.push_back(all_replies[order]);
          const uint32_t frame = get_le32(index, i * 12);
          put_le32(expected_data, frame + 28, get_le32(expected_data, frame + 28) | EXPORTED);
        } else {
          // Not exported: the next run's scan must still reach it.
          EXPECT_EQ(attrs[i], made[i].attr | squish::ATTR_UMSGID_VALID);
          EXPECT_TRUE(mark < made.size() && mark <= i + 1) << name << " message " << i + 1 << ", mark " << mark;
        }
      }
      std::string data = read_file(base + ".sqd");
      ASSERT_EQ(data.size(), expected_data.size());
      data.replace(16, 4, expected_data.substr(16, 4));  // the mark
      EXPECT_EQ(data, expected_data) << name;
      EXPECT_EQ(read_file(base + ".sqi"), index) << name;
      EXPECT_TRUE(squish::check_area(test::env(), base).ok()) << name;
    }
    EXPECT_EQ(in_reply, marked);

    // Room again: the next run adds every message the first one did not.
    const RunResult again = run_tobrane(dir.path(), {"OUT"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    const std::string final_reply = read_file(dir / "REPLY.MSG");
    EXPECT_EQ(final_reply.substr(0, std::max<std::size_t>(reply.size(), 128)),
              reply.size() >= 128 ? reply : final_reply.substr(0, 128));
    std::vector<std::string> both;
    for (const std::string& m : reply_messages(final_reply)) both.push_back(without_logical_number(m));
    std::sort(both.begin(), both.end());
    std::vector<std::string> expected = all_replies;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(both, expected) << "every message goes out exactly once";
  }
  EXPECT_TRUE(cut_inside) << "no limit fell after the first message";
}

// The reply file fills up partway through a group (the journal names more
// replies than reached the file), and then the file is moved away to be
// sent, or copied aside and back as a stick remounted gives it new numbers.
// The journal claims only the replies that are whole in the file: the next
// OUT marks those, and every other message goes out in the new file, so
// that each message is in exactly one reply file and marked.
TEST_F(FullDisk, AReplyFileThatFilledUpThenMovedOrCopiedClaimsOnlyTheRepliesItHolds) {
  TempDir original;
  make_area(original / "FIRST", FIRST);
  make_area(original / "SECOND", SECOND);
  write_file(original / "Tobrane.Cfg", "1 FIRST REPLY\n2 SECOND REPLY\n");
  std::vector<std::string> all_replies;
  std::size_t full_size = 0;
  {
    TempDir dir;
    fs::copy(original.path(), dir.path(), fs::copy_options::recursive);
    ASSERT_EQ(run_tobrane(dir.path(), {"OUT"}).exit_code, 0);
    const std::string reply = read_file(dir / "REPLY.MSG");
    full_size = reply.size();
    for (const std::string& m : reply_messages(reply)) all_replies.push_back(without_logical_number(m));
    std::sort(all_replies.begin(), all_replies.end());
  }
  bool claimed_fewer = false;
  for (const bool moved : {true, false}) {
    for (uint64_t limit = 256; limit < full_size; limit += 128) {
      SCOPED_TRACE(std::string(moved ? "moved away" : "copied aside and back") + ", files limited to " +
                   std::to_string(limit) + " bytes");
      TempDir dir;
      fs::copy(original.path(), dir.path(), fs::copy_options::recursive);
      const RunResult cut = RunningTobrane(dir.path(), {"OUT"}, limit).wait();
      if (cut.exit_code != 2 || !cut.err.ends_with("Fatal Error: Can't write REPLY.MSG\n")) continue;
      claimed_fewer = true;
      fs::copy_file(dir / "REPLY.MSG", dir / "sent.MSG");
      fs::remove(dir / "REPLY.MSG");
      if (!moved) fs::rename(dir / "sent.MSG", dir / "REPLY.MSG");

      const RunResult again = run_tobrane(dir.path(), {"OUT"});
      EXPECT_EQ(again.exit_code, 0) << again.err;
      std::vector<std::string> sent;
      for (const char* name : {"sent.MSG", "REPLY.MSG"}) {
        if (!fs::exists(dir / name)) continue;
        for (const std::string& m : reply_messages(read_file(dir / name))) sent.push_back(without_logical_number(m));
      }
      std::sort(sent.begin(), sent.end());
      EXPECT_EQ(sent, all_replies) << "each message in exactly one reply file";
      for (const char* name : {"FIRST", "SECOND"}) {
        const std::vector<AreaMessage>& made = std::string(name) == "FIRST" ? FIRST : SECOND;
        const std::vector<uint32_t> attrs = attrs_of((dir / name).string());
        ASSERT_EQ(attrs.size(), made.size());
        for (std::size_t i = 0; i < made.size(); ++i) {
          if (selected(made[i].attr)) {
            EXPECT_EQ(attrs[i] & EXPORTED, EXPORTED) << name << " message " << i + 1;
          }
        }
      }
      EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
    }
  }
  EXPECT_TRUE(claimed_fewer) << "no limit filled the reply file partway";
}

// An area whose .sqd cannot grow past the limit: messages up to it are stored
// whole, each later one is reported, and what was there before stays.
TEST_F(FullDisk, AnImportIntoAnAreaThatCannotGrowReportsEachMessageAndKeepsTheRest) {
  TempDir original;
  make_area(original / "AREA", {{0, "Before one\r"}, {0, "Before two\r"}});
  write_file(original / "Tobrane.Cfg", "1 AREA P\n2 NEW P\n");
  std::vector<QwkMessageFields> messages;
  for (int i = 0; i < 5; ++i) {
    QwkMessageFields m;
    m.conference = 1;
    m.body = "Imported " + std::to_string(i) + "\xE3" + std::string(200, 'i');
    messages.push_back(m);
  }
  write_file(original / "MESSAGES.DAT", qwk_packet(messages));
  const std::uint64_t size = fs::file_size(original / "AREA.sqd");
  const std::uint64_t frame = 28 + 238 + stored_text(messages[0].body).size();

  std::size_t stored_before = 0;
  for (uint64_t limit = size - 300; limit <= size + 5 * frame + 89; limit += 89) {
    SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
    TempDir dir;
    for (const char* name : {"AREA.sqd", "AREA.sqi", "Tobrane.Cfg", "MESSAGES.DAT"}) {
      fs::copy_file(original / name, dir / name);
    }
    const RunResult result = RunningTobrane(dir.path(), {"IN"}, limit).wait();

    const std::size_t fit = limit <= size ? 0 : std::min<std::size_t>(5, (limit - size) / frame);
    std::string expected_err = BANNER + import_heading(1);
    for (std::size_t i = 0; i < 5; ++i) {
      expected_err += import_count(static_cast<int>(i + 1));
      if (i >= fit) expected_err += "Error: Can't write message in area #1\n";
    }
    expected_err += import_summary(5, static_cast<int>(5 - fit));
    EXPECT_EQ(mask_speed(result.err), expected_err);
    EXPECT_EQ(result.exit_code, fit == 5 ? 0 : 1);
    std::vector<std::string> expected = {"Before one\r" + std::string(1, '\0'), "Before two\r" + std::string(1, '\0')};
    for (std::size_t i = 0; i < fit; ++i) expected.push_back(stored_text(messages[i].body));
    EXPECT_EQ(checked_texts((dir / "AREA").string()), expected);
    EXPECT_GE(fit, stored_before);
    stored_before = fit;

    // With room again the whole packet goes in behind.
    const RunResult again = run_tobrane(dir.path(), {"IN"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    for (const QwkMessageFields& m : messages) expected.push_back(stored_text(m.body));
    EXPECT_EQ(checked_texts((dir / "AREA").string()), expected);
  }
  EXPECT_EQ(stored_before, 5u);
}

// A disk too full to create an area: each of its messages is reported and no
// half-made area is left behind.
TEST_F(FullDisk, AnAreaThatCannotBeCreatedLeavesNoFiles) {
  TempDir dir;
  write_file(dir / "Tobrane.Cfg", "2 NEW P\n");
  QwkMessageFields m;
  m.conference = 2;
  write_file(dir / "MESSAGES.DAT", qwk_packet({m, m}));

  const RunResult result = RunningTobrane(dir.path(), {"IN"}, 0).wait();

  EXPECT_EQ(mask_speed(result.err), BANNER + import_heading(2) + import_count(1) + "Error: Can't open area #2\n" +
                                        import_count(2) + "Error: Can't open area #2\n" + import_summary(2, 2));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir / "NEW.sqd"));
  EXPECT_FALSE(fs::exists(dir / "NEW.sqi"));
}


// A message whose mark cannot be written is taken out of the reply again; its
// area's mark stays, so that the next run exports it.
TEST_F(FullDisk, AMessageThatCannotBeMarkedIsExportedByTheNextRun) {
  TempDir dir;
  const std::string base = (dir / "AREA").string();
  {
    AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    ASSERT_EQ(append_message(*area, make_header("A", "B", "First", ATTR_LOCAL), "One\r"), StatusCode::ok);
    ASSERT_EQ(append_message(*area, make_header("A", "B", "Last", ATTR_LOCAL), "Two\r"), StatusCode::ok);
  }
  const AreaList areas = {AreaEntry{1, base, "REPLY"}};
  int result = -1;
  {
    InProcessRun in(dir.path());
    // Writes: the packet id block, the journal's group record, both messages'
    // blocks, the journal's marking record, then for each message its mark
    // record and its mark: message 2's mark, torn.
    FaultPlan plan;
    plan.fail_write = 8;
    plan.torn_bytes = 2;
    FaultInjector faults(plan);
    result = run_export(test::session(), areas, stderr);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(read_file(dir / "stderr"), "Area #1: 1-1    \b\b\b\b\b2    \b\b\b\b\bError: Can't mark message\n\n"
                                       "\n\nMessages exported: 1, Errors: 1\n");
  {
    AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    EXPECT_EQ(get_high_water(*area), 0u);
    MessageHeader header;
    ASSERT_TRUE(read_header(*area, 2, &header));
    EXPECT_EQ(header.attr & (ATTR_SENT | ATTR_SCANNED), 0u);
  }
  const std::size_t first_reply = read_file(dir / "REPLY.MSG").size();
  EXPECT_EQ(first_reply, 3u * 128);

  {
    InProcessRun in(dir.path());
    result = run_export(test::session(), areas, stderr);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file(dir / "stderr"), "Area #1: 1-1    \b\b\b\b\b2    \b\b\b\b\b\n\n\nMessages exported: 1, Errors: 0\n");
  const std::string reply = read_file(dir / "REPLY.MSG");
  ASSERT_EQ(reply.size(), first_reply + 2 * 128);
  EXPECT_EQ(reply.substr(first_reply + 71, 4), "Last");
}

}  // namespace
}  // namespace tobrane::test
