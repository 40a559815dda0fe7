// Hostile surroundings: the built tobrane in a directory where things are not
// what they should be (a FIFO, a directory or a device under a file's name,
// and so on). Each row says what is put in place, the command, and what the
// user gets: standard error, standard output, the exit code and the directory
// afterwards. No row may hang: a run still going after a minute fails its row.
//
// To add a row, append to SURROUNDINGS; put_in_place builds the directory
// (see the helpers below), and check, when given, looks closer at the files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/api_helpers.h"
#include "tests/support/lock_holder_posix.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/kill_at_call.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

// ---------------------------------------------------------------- helpers

void put_fifo(const fs::path& file) {
  if (::mkfifo(file.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + file.string() + " failed");
}

void put_link(const fs::path& target, const fs::path& link) { fs::create_symlink(target, link); }

const std::string CONFIG = "1 area PKT\n";

// A packet of one message for conference 1.
std::string one_message_packet() {
  QwkMessageFields m;
  m.conference = 1;
  m.body = "Hello\xE3";
  return qwk_packet({m});
}

const std::vector<std::string> ONE_TEXT = {stored_text("Hello\xE3")};

// The configuration, and area 1 holding one imported message; MESSAGES.DAT
// stays for a further import.
void put_area_with_one_message(const fs::path& dir) {
  write_file(dir / "Tobrane.Cfg", CONFIG);
  write_file(dir / "MESSAGES.DAT", one_message_packet());
  const RunResult r = run_tobrane(dir, {"IN"});
  if (r.exit_code != 0) throw std::runtime_error("could not make area 1: " + r.err);
}

// The directory as `ls -F` lists it: "name/" a directory, "name|" a FIFO,
// "name@" a symbolic link, "name%" any other special file, "name" a file.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    switch (entry.symlink_status().type()) {
      case fs::file_type::regular: break;
      case fs::file_type::directory: name += '/'; break;
      case fs::file_type::fifo: name += '|'; break;
      case fs::file_type::symlink: name += '@'; break;
      default: name += '%'; break;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The configuration, and area 1 holding one local unsent message: OUT
// exports it into PKT.MSG.
void put_area_with_a_reply_due(const fs::path& dir) {
  write_file(dir / "Tobrane.Cfg", CONFIG);
  AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  if (!area || append_message(*area, make_header("Sysop", "All", "Reply", ATTR_LOCAL), "Hello\r") != StatusCode::ok) {
    throw std::runtime_error("could not make area 1");
  }
}

// Area 1's message is still due and its mark where it was.
void expect_reply_still_due(const fs::path& dir) {
  AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  MessageHeader header;
  ASSERT_TRUE(read_header(*area, 1, &header));
  EXPECT_EQ(header.attr & (ATTR_SENT | ATTR_SCANNED), 0u);
  EXPECT_EQ(get_high_water(*area), 0u);
}

// What a user sees when a file cannot be opened.
const std::string CANT_OPEN_CONFIG = "Fatal Error: Can't open TOBRANE.CFG file\n";
const std::string CANT_OPEN_PACKET = "Fatal Error: Can't open MESSAGES.DAT\n";
const std::string IN_CANT_OPEN_AREA = import_heading(1) + import_count(1) + "Error: Can't open area #1\n" +
                                      import_summary(1, 1);
const std::string OUT_CANT_OPEN_REPLY = "Area #1: 1-1    \b\b\b\b\bFatal Error: Can't open PKT.MSG\n";
const std::string OUT_CANT_OPEN_AREA = "Error: Can't open area #1\n\n\nMessages exported: 0, Errors: 1\n";

// Conference 1: a short message, one of 60 MB, and a short one.
void put_packet_with_a_60_mb_message(const fs::path& dir) {
  write_file(dir / "Tobrane.Cfg", CONFIG);
  QwkMessageFields small, large;
  small.conference = large.conference = 1;
  large.body = std::string(60 * 1024 * 1024, 'x');
  write_file(dir / "MESSAGES.DAT", qwk_packet({small, large, small}));
}

// Area 1 holding one message; the packet: 10 messages for area 1, 2 for a
// new area 2, and 10 more for area 1.
void put_packet_for_a_locked_area(const fs::path& dir) {
  put_area_with_one_message(dir);
  write_file(dir / "Tobrane.Cfg", "1 area PKT\n2 other PKT\n");
  QwkMessageFields first, second;
  first.conference = 1;
  second.conference = 2;
  std::vector<QwkMessageFields> messages(10, first);
  messages.insert(messages.end(), 2, second);
  messages.insert(messages.end(), 10, first);
  write_file(dir / "MESSAGES.DAT", qwk_packet(messages));
}

// The same, with area 1's index cut short, so that its base header looks
// damaged until read again under the lock, which another program keeps.
void put_packet_for_a_locked_damaged_area(const fs::path& dir) {
  put_packet_for_a_locked_area(dir);
  write_file(dir / "area.sqi", "");
}

// What the import reports for put_packet_for_a_locked_damaged_area: area 1
// opened once, with one lock wait; its further messages fail at once.
std::string locked_damaged_area_report() {
  std::string err = import_heading(1);
  for (int n = 1; n <= 10; ++n) err += import_count(n) + "Error: Can't open area #1\n";
  err += import_heading(2) + import_count(1) + import_count(2) + import_heading(1);
  for (int n = 1; n <= 10; ++n) err += import_count(n) + "Error: Can't open area #1\n";
  return err + import_summary(22, 20);
}

// What the import reports for put_packet_for_a_locked_area: each message of
// area 1 with its error, those of area 2 stored.
std::string locked_area_report() {
  std::string err = import_heading(1);
  for (int n = 1; n <= 10; ++n) err += import_count(n) + "Error: Can't write message in area #1\n";
  err += import_heading(2) + import_count(1) + import_count(2) + import_heading(1);
  for (int n = 1; n <= 10; ++n) err += import_count(n) + "Error: Can't write message in area #1\n";
  return err + import_summary(22, 20);
}

// ---------------------------------------------------------------- the table

struct Surrounding {
  const char* what;                                // what is put in place
  std::function<void(const fs::path&)> put_in_place;
  const char* command;                             // IN or OUT
  std::string err;                                 // standard error after the banner, the speed as "#"
  std::string out;
  int exit_code;
  std::vector<std::string> files_after;            // as listing() gives them
  std::function<void(const fs::path&)> check = nullptr;
  uint64_t memory_limit = 0;     // bytes the run may map (ulimit -v); 0 for none
  const char* locked = nullptr;  // a file whose byte-0 lock another program holds throughout
};

const std::vector<Surrounding>& surroundings() {
  static const std::vector<Surrounding> rows = {
      {"Tobrane.Cfg is a FIFO with no writer", [](const fs::path& d) { put_fifo(d / "Tobrane.Cfg"); }, "IN",
       CANT_OPEN_CONFIG, "", 2, {"Tobrane.Cfg|"}},
      {"Tobrane.Cfg is a FIFO with no writer", [](const fs::path& d) { put_fifo(d / "Tobrane.Cfg"); }, "OUT",
       CANT_OPEN_CONFIG, "", 2, {"Tobrane.Cfg|"}},
      {"Tobrane.Cfg is a directory", [](const fs::path& d) { fs::create_directory(d / "Tobrane.Cfg"); }, "IN",
       CANT_OPEN_CONFIG, "", 2, {"Tobrane.Cfg/"}},
      {"Tobrane.Cfg is a directory", [](const fs::path& d) { fs::create_directory(d / "Tobrane.Cfg"); }, "OUT",
       CANT_OPEN_CONFIG, "", 2, {"Tobrane.Cfg/"}},
      {"Tobrane.Cfg is /dev/zero", [](const fs::path& d) { put_link("/dev/zero", d / "Tobrane.Cfg"); }, "IN",
       CANT_OPEN_CONFIG, "", 2, {"Tobrane.Cfg@"}},
      {"MESSAGES.DAT is a FIFO with no writer",
       [](const fs::path& d) {
         write_file(d / "Tobrane.Cfg", CONFIG);
         put_fifo(d / "MESSAGES.DAT");
       },
       "IN", CANT_OPEN_PACKET, "", 2, {"MESSAGES.DAT|", "Tobrane.Cfg"}},
      {"MESSAGES.DAT is /dev/zero",
       [](const fs::path& d) {
         write_file(d / "Tobrane.Cfg", CONFIG);
         put_link("/dev/zero", d / "MESSAGES.DAT");
       },
       "IN", CANT_OPEN_PACKET, "", 2, {"MESSAGES.DAT@", "Tobrane.Cfg"}},
      {"MESSAGES.DAT is a directory",
       [](const fs::path& d) {
         write_file(d / "Tobrane.Cfg", CONFIG);
         fs::create_directory(d / "MESSAGES.DAT");
       },
       "IN", CANT_OPEN_PACKET, "", 2, {"MESSAGES.DAT/", "Tobrane.Cfg"}},
      // A new area is not made beside a .sqd that is not a file.
      {"a new area's .sqd is a FIFO with no writer",
       [](const fs::path& d) {
         write_file(d / "Tobrane.Cfg", CONFIG);
         write_file(d / "MESSAGES.DAT", one_message_packet());
         put_fifo(d / "area.sqd");
       },
       "IN", IN_CANT_OPEN_AREA, "", 1, {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd|"}},
      {"an area's .sqd is a FIFO with no writer",
       [](const fs::path& d) {
         put_area_with_one_message(d);
         fs::remove(d / "area.sqd");
         put_fifo(d / "area.sqd");
       },
       "OUT", OUT_CANT_OPEN_AREA, "", 1, {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd|", "area.sqi"}},
      {"an area's .sqd is /dev/null",
       [](const fs::path& d) {
         put_area_with_one_message(d);
         fs::remove(d / "area.sqd");
         put_link("/dev/null", d / "area.sqd");
       },
       "IN", IN_CANT_OPEN_AREA, "", 1, {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd@", "area.sqi"}},
      {"an area's .sqi is a FIFO with no writer",
       [](const fs::path& d) {
         put_area_with_one_message(d);
         fs::remove(d / "area.sqi");
         put_fifo(d / "area.sqi");
       },
       "IN", IN_CANT_OPEN_AREA, "", 1, {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd", "area.sqi|"}},
      {"an area's .sqi is a FIFO with no writer",
       [](const fs::path& d) {
         put_area_with_one_message(d);
         fs::remove(d / "area.sqi");
         put_fifo(d / "area.sqi");
       },
       "OUT", OUT_CANT_OPEN_AREA, "", 1, {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd", "area.sqi|"}},
      {"an empty .sqd and no .sqi, left by a creation of an earlier version",
       [](const fs::path& d) {
         write_file(d / "Tobrane.Cfg", CONFIG);
         write_file(d / "MESSAGES.DAT", one_message_packet());
         write_file(d / "area.sqd", "");
       },
       "IN", import_heading(1) + import_count(1) + import_summary(1, 0), "", 0,
       {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd", "area.sqi"},
       [](const fs::path& d) { EXPECT_EQ(checked_texts((d / "area").string()), ONE_TEXT); }},
      // They are another process's names: left as they are.
      {"temporary files of a killed creation",
       [](const fs::path& d) {
         write_file(d / "Tobrane.Cfg", CONFIG);
         write_file(d / "MESSAGES.DAT", one_message_packet());
         write_file(d / "area.sqd.4000000.tmp", "half");
         write_file(d / "area.sqi.4000000.tmp", "");
       },
       "IN", import_heading(1) + import_count(1) + import_summary(1, 0), "", 0,
       {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd", "area.sqd.4000000.tmp", "area.sqi", "area.sqi.4000000.tmp"},
       [](const fs::path& d) { EXPECT_EQ(checked_texts((d / "area").string()), ONE_TEXT); }},
      {"an .sqi with records and no .sqd",
       [](const fs::path& d) {
         put_area_with_one_message(d);
         fs::remove(d / "area.sqd");
       },
       "IN", IN_CANT_OPEN_AREA, "", 1, {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqi"}},
      // The reply file is always a file of the current directory.
      {"the reply file is a symbolic link to a reply file elsewhere",
       [](const fs::path& d) {
         put_area_with_a_reply_due(d);
         fs::create_directory(d / "sub");
         write_file(d / "sub" / "PKT.MSG", "PKT" + std::string(125, ' '));
         put_link("sub/PKT.MSG", d / "PKT.MSG");
       },
       "OUT", OUT_CANT_OPEN_REPLY, "", 2, {"PKT.MSG@", "Tobrane.Cfg", "area.sqd", "area.sqi", "sub/"},
       [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "sub" / "PKT.MSG"), "PKT" + std::string(125, ' '));
         expect_reply_still_due(d);
       }},
      {"the reply file is a dangling symbolic link",
       [](const fs::path& d) {
         put_area_with_a_reply_due(d);
         fs::create_directory(d / "sub");
         put_link("sub/NEW.MSG", d / "PKT.MSG");
       },
       "OUT", OUT_CANT_OPEN_REPLY, "", 2, {"PKT.MSG@", "Tobrane.Cfg", "area.sqd", "area.sqi", "sub/"},
       [](const fs::path& d) {
         EXPECT_FALSE(fs::exists(d / "sub" / "NEW.MSG"));
         expect_reply_still_due(d);
       }},
      {"the reply file is a FIFO with no reader",
       [](const fs::path& d) {
         put_area_with_a_reply_due(d);
         put_fifo(d / "PKT.MSG");
       },
       "OUT", OUT_CANT_OPEN_REPLY, "", 2, {"PKT.MSG|", "Tobrane.Cfg", "area.sqd", "area.sqi"},
       expect_reply_still_due},
      {"the reply file is a directory",
       [](const fs::path& d) {
         put_area_with_a_reply_due(d);
         fs::create_directory(d / "PKT.MSG");
       },
       "OUT", OUT_CANT_OPEN_REPLY, "", 2, {"PKT.MSG/", "Tobrane.Cfg", "area.sqd", "area.sqi"},
       expect_reply_still_due},
      // Too large for memory: reported as not stored, and the run goes on. The
      // body is read into memory once, so without the limit the run peaks at
      // about one copy of it.
      {"a 60 MB message with memory limited to 64 MB (ulimit -v 65536)", put_packet_with_a_60_mb_message, "IN",
       import_heading(1) + import_count(1) + import_count(2) + "Error: Can't create message in area #1\n" +
           import_count(3) + import_summary(3, 1),
       "", 1, {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd", "area.sqi"},
       [](const fs::path& d) {
         const std::string small = stored_text(QwkMessageFields{}.body);
         EXPECT_EQ(checked_texts((d / "area").string()), (std::vector<std::string>{small, small}));
       },
       65536 * 1024},
      // Where a thread could not be started: the import needs none.
      {"memory limited to 12 MB (ulimit -v 12288)",
       [](const fs::path& d) {
         write_file(d / "Tobrane.Cfg", CONFIG);
         write_file(d / "MESSAGES.DAT", one_message_packet());
       },
       "IN", import_heading(1) + import_count(1) + import_summary(1, 0), "", 0,
       {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd", "area.sqi"},
       [](const fs::path& d) { EXPECT_EQ(checked_texts((d / "area").string()), ONE_TEXT); }, 12288 * 1024},
      // One lock wait for the area (about 10 s), then its further messages
      // fail at once; waiting for each would take minutes and hang the row.
      {"another program holds area 1's lock and never lets go", put_packet_for_a_locked_area, "IN",
       locked_area_report(), "", 1,
       {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd", "area.sqi", "other.sqd", "other.sqi"},
       [](const fs::path& d) {
         EXPECT_EQ(checked_texts((d / "area").string()), ONE_TEXT);
         EXPECT_EQ(checked_texts((d / "other").string()).size(), 2u);
       },
       0, "area.sqd"},
      {"another program holds area 1's lock and never lets go, its base header looking damaged",
       put_packet_for_a_locked_damaged_area, "IN", locked_damaged_area_report(), "", 1,
       {"MESSAGES.DAT", "Tobrane.Cfg", "area.sqd", "area.sqi", "other.sqd", "other.sqi"},
       [](const fs::path& d) { EXPECT_EQ(checked_texts((d / "other").string()).size(), 2u); }, 0, "area.sqd"},
  };
  return rows;
}

TEST(Surroundings, EachEndsAtOnceWithItsTextCodeAndFiles) {
  for (const Surrounding& row : surroundings()) {
    SCOPED_TRACE(std::string(row.what) + ", tobrane " + row.command);
    TempDir dir;
    row.put_in_place(dir.path());
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer maps far more than any such limit allows.
    if (row.memory_limit != 0) continue;
#endif
    if (row.memory_limit != 0 && !test::can_limit_memory()) {
      std::printf("Row not run: an emulator maps more than its memory limit allows\n");
      continue;
    }
    std::optional<LockHolder> holder;
    if (row.locked != nullptr) holder.emplace(dir / row.locked);
    bool hung = false;
    RunningTobrane run(dir.path(), {row.command}, std::nullopt,
                       row.memory_limit != 0 ? std::optional<uint64_t>(row.memory_limit) : std::nullopt);
    const RunResult r = run.wait_at_most(std::chrono::minutes(1), &hung);
    EXPECT_FALSE(hung) << "still running after a minute";
    EXPECT_EQ(mask_speed(r.err), BANNER + row.err);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.exit_code, row.exit_code);
    EXPECT_EQ(listing(dir.path()), row.files_after);
    if (row.check) row.check(dir.path());
  }
}

// ---------------------------------------------------------------- the creation window

// A kill at every write of an import that creates its area: no .sqd, or a
// whole one holding the messages committed before the kill; at most the
// killed run's temporary files beside it; and the next run imports the whole
// packet behind what is there.
TEST(Surroundings, AKillWhileCreatingAnAreaLeavesNoAreaOrAWholeOne) {
  QwkMessageFields first, second;
  first.conference = second.conference = 1;
  first.body = "First\xE3";
  second.body = "Second\xE3" + std::string(300, 's');
  const std::string packet = qwk_packet({first, second});
  const std::vector<std::string> texts = {stored_text(first.body), stored_text(second.body)};
  const std::regex allowed(R"(MESSAGES\.DAT|Tobrane\.Cfg|area\.sq[di]|area\.sq[di]\.[0-9]+\.tmp)");

  // The creation moves its two files into place (renameat2), between writes.
  const KillLoop loop = kill_at_each_call(
      {"pwritev", "renameat2"}, {"IN"},
      [&](const TempDir& dir) {
        write_file(dir / "Tobrane.Cfg", CONFIG);
        write_file(dir / "MESSAGES.DAT", packet);
      },
      [&](const TempDir& dir) {
        std::vector<std::string> held;
        if (fs::exists(dir / "area.sqd")) {
          held = checked_texts((dir / "area").string());
          ASSERT_LE(held.size(), texts.size());
          EXPECT_TRUE(std::equal(held.begin(), held.end(), texts.begin()));
        }
        for (const std::string& name : listing(dir.path())) EXPECT_TRUE(std::regex_match(name, allowed)) << name;

        const RunResult again = run_tobrane(dir.path(), {"IN"});
        EXPECT_EQ(mask_speed(again.err),
                  BANNER + import_heading(1) + import_count(1) + import_count(2) + import_summary(2, 0));
        EXPECT_EQ(again.exit_code, 0);
        std::vector<std::string> expected = held;
        expected.insert(expected.end(), texts.begin(), texts.end());
        EXPECT_EQ(checked_texts((dir / "area").string()), expected);
      });
  if (!loop.cannot_trace.empty()) GTEST_SKIP() << loop.cannot_trace;
}

// Runs that create the same new area at once: one placement wins, the others
// open it, every message is stored, and no temporary file is left.
TEST(Surroundings, RunsCreatingTheSameAreaAtOnceAllStoreTheirMessage) {
  constexpr int RUNS = 6;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir areas;
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::string> expected;
    for (int i = 0; i < RUNS; ++i) {
      dirs.push_back(std::make_unique<TempDir>());
      QwkMessageFields m;
      m.conference = 1;
      m.body = "From run " + std::to_string(i) + "\xE3";
      write_file(*dirs.back() / "Tobrane.Cfg", "1 " + (areas / "area").string() + " PKT\n");
      write_file(*dirs.back() / "MESSAGES.DAT", qwk_packet({m}));
      expected.push_back(stored_text(m.body));
    }
    std::vector<std::unique_ptr<RunningTobrane>> runs;
    for (const auto& dir : dirs) {
      runs.push_back(std::make_unique<RunningTobrane>(dir->path(), std::vector<std::string>{"IN"}));
    }
    for (auto& run : runs) {
      const RunResult r = run->wait();
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    std::vector<std::string> stored = checked_texts((areas / "area").string());
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(listing(areas.path()), (std::vector<std::string>{"area.sqd", "area.sqi"}));
  }
}

}  // namespace
}  // namespace tobrane::test
