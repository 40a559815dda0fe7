// Crashes during an import. In-process, every write of an import of a few
// messages is made the last one that reaches the disk, and the only one that
// fails; a real `tobrane IN` of a larger packet is killed (SIGKILL,
// TerminateProcess) at several moments. Afterwards every area opens, holds its
// earlier messages whole and no partial one, and a later import appends
// correctly.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file/file.h"
#include "qwk/import.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr file_with(const std::string& bytes) {
  FilePtr file(std::tmpfile());
  if (!file) throw std::runtime_error("tmpfile failed");
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::rewind(file.get());
  return file;
}

struct ImportRun {
  int result;
  std::string out;
  std::string err;
};

// import_messages on packet bytes, its texts collected.
ImportRun import_packet(const std::string& packet, const AreaList& areas) {
  FilePtr in = file_with(packet);
  FilePtr out(std::tmpfile());
  FilePtr err(std::tmpfile());
  const int result =
      import_messages(test::session(), in.get(), static_cast<int64_t>(packet.size()), areas, out.get(), err.get());
  return {result, test::read_stream(out.get()), test::read_stream(err.get())};
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Scenario {
  const char* name;
  std::vector<uint16_t> conferences;  // of the imported messages, in order
  std::vector<uint16_t> existing;     // areas that already hold one message
};

// Areas 1 and 2 in a scratch directory; existing ones hold a first message.
class ImportCrashes : public ::testing::Test {
 protected:
  static AreaList areas_in(const TempDir& dir) {
    return {{1, (dir / "ONE").string(), "P"}, {2, (dir / "TWO").string(), "P"}};
  }
  static std::string base_of(const TempDir& dir, uint16_t conference) {
    return (dir / (conference == 1 ? "ONE" : "TWO")).string();
  }

  // Lays out the scenario's areas, and gives the texts each area holds.
  static std::map<uint16_t, std::vector<std::string>> prepare(const TempDir& dir, const Scenario& s) {
    std::map<uint16_t, std::vector<std::string>> held;
    for (uint16_t conference : s.existing) {
      QwkMessageFields first;
      first.conference = conference;
      first.body = "Already here\xE3";
      const ImportRun run = import_packet(qwk_packet({first}), areas_in(dir));
      EXPECT_EQ(run.result, 0) << run.err;
      held[conference].push_back(stored_text(first.body));
    }
    return held;
  }

  static std::vector<QwkMessageFields> messages_of(const Scenario& s) {
    std::vector<QwkMessageFields> messages;
    for (std::size_t i = 0; i < s.conferences.size(); ++i) {
      QwkMessageFields m;
      m.conference = s.conferences[i];
      m.body = "Message " + std::to_string(i) + "\xE3" + std::string(100 + 150 * i, 'a' + static_cast<char>(i));
      messages.push_back(m);
    }
    return messages;
  }

  // The writes an undisturbed import of the scenario's packet makes; 0 when
  // it failed.
  static uint64_t writes_of(const Scenario& s, const std::string& packet) {
    TempDir dir;
    prepare(dir, s);
    FaultInjector counting(FaultPlan{});
    const int result = import_packet(packet, areas_in(dir)).result;
    EXPECT_EQ(result, 0) << s.name;
    return result == 0 ? counting.writes() : 0;
  }

  // Every area holds its earlier texts and then its messages among the first
  // `stored` of the packet, and nothing else.
  static void expect_areas(const TempDir& dir, std::map<uint16_t, std::vector<std::string>> held,
                           const std::vector<QwkMessageFields>& messages, std::size_t stored) {
    for (std::size_t i = 0; i < stored; ++i) held[messages[i].conference].push_back(stored_text(messages[i].body));
    for (uint16_t conference : {1, 2}) {
      const std::string base = base_of(dir, conference);
      if (!fs::exists(base + ".sqd")) {
        EXPECT_TRUE(held[conference].empty()) << base;
        continue;
      }
      EXPECT_EQ(checked_texts(base), held[conference]) << base;
    }
  }
};

const Scenario SCENARIOS[] = {
    {"three messages into an existing area", {1, 1, 1}, {1}},
    {"alternating between two existing areas", {1, 2, 1, 2}, {1, 2}},
    {"a new area and an existing one", {2, 2, 1}, {1}},
};

TEST_F(ImportCrashes, EveryWriteOfAnImportIsASafeLastWrite) {
  for (const Scenario& s : SCENARIOS) {
    const std::vector<QwkMessageFields> messages = messages_of(s);
    const std::string packet = qwk_packet(messages);

    const uint64_t writes = writes_of(s, packet);
    ASSERT_GT(writes, 0u) << s.name;
    // Messages of one area in a row are committed as one group, of at least
    // three writes (frames, index records, base header).
    std::size_t groups = 0;
    for (std::size_t i = 0; i < s.conferences.size(); ++i) {
      if (i == 0 || s.conferences[i] != s.conferences[i - 1]) ++groups;
    }
    const std::size_t last_group = static_cast<std::size_t>(
        std::find_if(s.conferences.rbegin(), s.conferences.rend(),
                     [&](uint16_t c) { return c != s.conferences.back(); }) -
        s.conferences.rbegin());
    ASSERT_GE(writes, 3 * groups) << s.name;

    std::size_t stored_before = 0;
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE(std::string(s.name) + ", nothing written from write " + std::to_string(n) + " of " +
                   std::to_string(writes));
      TempDir dir;
      const auto held = prepare(dir, s);
      ImportRun crashed;
      {
        FaultPlan plan;
        plan.fail_write = n;
        plan.fail_later_writes = true;
        FaultInjector crash(plan);
        crashed = import_packet(packet, areas_in(dir));
      }
      // Each message either went in whole or was reported; once the disk is
      // gone nothing more goes in.
      const int errors = count_of(crashed.err, "Error: ");
      ASSERT_GE(errors, 1);
      const std::size_t stored = messages.size() - static_cast<std::size_t>(errors);
      EXPECT_EQ(crashed.result, 1);
      EXPECT_EQ(crashed.out, "");
      EXPECT_GE(stored, stored_before);
      stored_before = stored;
      expect_areas(dir, held, messages, stored);

      // The disk is back: the whole packet is imported behind what is there.
      const ImportRun again = import_packet(packet, areas_in(dir));
      EXPECT_EQ(again.result, 0) << again.err;
      std::vector<QwkMessageFields> both(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(stored));
      both.insert(both.end(), messages.begin(), messages.end());
      expect_areas(dir, held, both, both.size());
    }
    // The last write is the commit of the last group: every message before
    // it is stored (a group may be cut short by its age on a slow machine).
    EXPECT_LT(stored_before, messages.size()) << s.name;
    EXPECT_GE(stored_before, messages.size() - last_group) << s.name;
  }
}

// A write of a group that fails alone, whole or torn, as on a disk that was
// briefly full: the group is undone and its messages stored one by one, each
// with its own result, so nothing is lost and nothing reported.
TEST_F(ImportCrashes, AGroupWithOneFailedWriteIsStoredMessageByMessage) {
  const Scenario s{"five messages into an existing area", {1, 1, 1, 1, 1}, {1}};
  const std::vector<QwkMessageFields> messages = messages_of(s);
  const std::string packet = qwk_packet(messages);
  const uint64_t writes = writes_of(s, packet);
  ASSERT_GT(writes, 0u);
  for (uint64_t n = 1; n <= writes; ++n) {
    for (std::size_t torn : {std::size_t{0}, std::size_t{100}}) {
      SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails, torn after " +
                   std::to_string(torn) + " bytes");
      TempDir dir;
      const auto held = prepare(dir, s);
      ImportRun run;
      {
        FaultPlan plan;
        plan.fail_write = n;
        plan.torn_bytes = torn;
        FaultInjector fault(plan);
        run = import_packet(packet, areas_in(dir));
      }
      EXPECT_EQ(run.result, 0) << run.err;
      EXPECT_EQ(count_of(run.err, "Error: "), 0);
      expect_areas(dir, held, messages, messages.size());
    }
  }
}

// A real import of a larger packet killed at several moments: after k
// progress numbers, or after a fixed short delay.
TEST_F(ImportCrashes, AnImportKilledAtAnyMomentLeavesWholeMessagesOnly) {
  const ManyMessages packet = many_messages("killed", 30000, {1, 2}, 300);
  const struct {
    const char* name;
    int after_progress;                // kill once this many numbers are out ...
    std::chrono::milliseconds delay;   // ... or after this delay
  } moments[] = {
      {"at the first number", 1, {}},   {"after 150 numbers", 150, {}},   {"after 700 numbers", 700, {}},
      {"after 2500 numbers", 2500, {}}, {"at once", 0, std::chrono::milliseconds(0)},
      {"after 40 ms", 0, std::chrono::milliseconds(40)},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.name);
    TempDir dir;
    write_file(dir / "Tobrane.Cfg", "1 ONE P\n2 TWO P\n");
    std::map<uint16_t, std::vector<std::string>> held;
    {
      // Both areas hold a message of an earlier packet.
      QwkMessageFields a, b;
      a.conference = 1;
      b.conference = 2;
      a.body = b.body = "Earlier\xE3";
      write_file(dir / "MESSAGES.DAT", qwk_packet({a, b}));
      ASSERT_EQ(run_tobrane(dir.path(), {"IN"}).exit_code, 0);
      held[1] = held[2] = {stored_text(a.body)};
    }
    write_file(dir / "MESSAGES.DAT", packet.bytes);

    int printed = 0;
    {
      RunningTobrane run(dir.path(), {"IN"});
      if (moment.after_progress > 0) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (progress_printed(run.err_so_far()) < moment.after_progress &&
               std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      } else {
        std::this_thread::sleep_for(moment.delay);
      }
      run.kill();
      const RunResult result = run.wait();
      printed = progress_printed(result.err);
      // A fast machine may finish before a delay is up; a count always comes first.
      if (moment.after_progress > 0 && result.exit_code != -1) {
        ADD_FAILURE() << "the import ended before the kill; make the packet larger";
      }
    }

    // A progress number comes after the commit of its message: every message
    // counted on the screen is stored, and perhaps some more.
    std::size_t stored = 0;
    for (uint16_t conference : {1, 2}) {
      const std::string base = (dir / (conference == 1 ? "ONE" : "TWO")).string();
      const std::vector<std::string> texts = checked_texts(base);
      ASSERT_GE(texts.size(), held[conference].size());
      stored += texts.size() - held[conference].size();
    }
    EXPECT_GE(stored, static_cast<std::size_t>(printed));
    auto imported = packet.texts_by_conference(stored);
    for (uint16_t conference : {1, 2}) {
      std::vector<std::string> expected = held[conference];
      expected.insert(expected.end(), imported[conference].begin(), imported[conference].end());
      EXPECT_EQ(checked_texts((dir / (conference == 1 ? "ONE" : "TWO")).string()), expected);
    }

    // A later import of a small packet appends behind what the killed run left.
    QwkMessageFields later;
    later.conference = 1;
    later.body = "Later\xE3";
    write_file(dir / "MESSAGES.DAT", qwk_packet({later, later}));
    const RunResult after = run_tobrane(dir.path(), {"IN"});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    const std::vector<std::string> one = checked_texts((dir / "ONE").string());
    ASSERT_GE(one.size(), 2u);
    EXPECT_EQ(one[one.size() - 1], stored_text(later.body));
    EXPECT_EQ(one[one.size() - 2], stored_text(later.body));
  }
}

}  // namespace
}  // namespace tobrane::test
