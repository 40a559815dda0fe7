// Power cuts during OUT, in-process (tests/support/power_cut.h): an export of
// three areas of two packet ids (areas A and C in one transaction of AAA's
// journal, marked one after the other, B in BBB's) is cut before each of its
// syncs in turn, between two areas' marks among them; from each state the disk may come back in, the next
// OUT is cut before each of its own syncs, and a last OUT runs to its end.
// Then every due message is in exactly one whole reply, of its packet id's
// file, and marked sent; nothing else went out or was marked; the areas pass
// the checker.
//
// The next OUT is cut before each of its syncs from the first state of each
// cut, and before one of them from each other state, so that the table runs
// in seconds under the sanitizers and an emulator. Two knobs make it larger:
// TOBRANE_POWER_CUT_FULL (set: every sync from every state, and in the kill
// table a kill at every change) and
// TOBRANE_POWER_CUT_SAMPLES (how many sampled states a cut gives where the
// combinations are many, beside all kept, all lost and the torn ones; 2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/checker.h"
#include "msgbase/session.h"
#include "msgbase/squish_format.h"
#include "qwk/due.h"
#include "qwk/export.h"
#include "qwk/reply_journal.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/power_cut.h"

namespace tobrane::test {
namespace {

struct TestArea {
  std::string name;
  std::string packet_id;
  std::vector<AreaMessage> messages;
};

// Each text starts with a tag that tells its message among all replies. C's
// first reply spans two pages of its file, so a torn write can split it.
std::vector<TestArea> test_areas() {
  return {
      {"A", "AAA", {{ATTR_LOCAL, "<A1>\r"}, {0, "<A2> not ours\r"}, {ATTR_LOCAL, "<A3>\r"}, {ATTR_LOCAL, "<A4>\r"}}},
      {"B", "BBB", {{ATTR_LOCAL | EXPORTED, "<B1> sent before\r"}, {ATTR_LOCAL | ATTR_PRIVATE, "<B2>\r"}}},
      {"C", "AAA", {{ATTR_LOCAL, "<C1>" + std::string(5000, 'c') + "\r"}, {ATTR_LOCAL, "<C2>\r"}}},
  };
}

std::size_t sample_count() {
  const char* knob = std::getenv("TOBRANE_POWER_CUT_SAMPLES");
  return knob != nullptr ? std::strtoul(knob, nullptr, 10) : 2;
}

bool full_table() { return std::getenv("TOBRANE_POWER_CUT_FULL") != nullptr; }


// A power cut, and another program that marks C2, the last reply of AAA's
// file (or the message number of C given), once the transaction's replies
// are on the disk, before their marks: its mark is on the disk (its sync is
// not one the table cuts at), C2's reply leaves the file again, and no later
// transaction writes that file.
class PowerCutWithAnotherMark : public PowerCut {
 public:
  PowerCutWithAnotherMark(Session& session, uint64_t cut_at, uint32_t number = 2)
      : PowerCut(test::env(), cut_at), session_(session), number_(number) {}
  bool marked() const { return marked_; }

  bool allow(Change change) override { return other_running_ || PowerCut::allow(change); }
  void synced(const File& file) override {
    PowerCut::synced(file);
    if (marked_ || other_running_ || fs::path(file.path()).filename() != "AAA.MSG") return;
    other_running_ = true;
    AreaPtr area = open_area(session_, "C", AREA_NORMAL, AREA_TYPE_SQUISH);
    MessagePtr message = area ? open_message(*area, OPEN_READ_WRITE, number_) : nullptr;
    marked_ = message && mark_exported(*message) == StatusCode::ok && sync_area(*area) == StatusCode::ok;
    other_running_ = false;
    EXPECT_TRUE(marked_);
  }

 private:
  Session& session_;
  uint32_t number_;
  bool other_running_ = false;
  bool marked_ = false;
};

class PowerCuts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const TestArea& area : test_areas()) {
      make_area(original_ / area.name, area.messages);
      entries_.push_back(AreaEntry{static_cast<int>(entries_.size() + 1), area.name, area.packet_id});
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(original_.path())) {
      original_files_[entry.path().filename().string()] = read_file(entry.path());
    }
  }

  // One OUT in the current folder, cut at sync cut_at (0: none); the states it
  // leaves, or none when it ran to its end. With ended, a run that ran to its
  // end says so and gives the states a cut just after it leaves.
  // With another_mark, another program marks C2 during the run (*another_mark
  // then tells whether it did).
  // With before, the run starts where before's run left the disk.
  std::vector<PowerCutState> run_cut(uint64_t cut_at, uint32_t seed, int* result = nullptr, bool* ended = nullptr,
                                     bool* another_mark = nullptr, const PowerCut* before = nullptr) {
    std::unique_ptr<PowerCutWithAnotherMark> other;
    std::unique_ptr<PowerCut> plain;
    if (another_mark != nullptr) {
      other = std::make_unique<PowerCutWithAnotherMark>(session_, cut_at, another_mark_number_);
    } else if (before != nullptr) {
      plain = std::make_unique<PowerCut>(test::env(), cut_at, *before);
    } else {
      plain = std::make_unique<PowerCut>(test::env(), cut_at);
    }
    PowerCut& cut = other ? *other : *plain;
    StreamPtr err(std::tmpfile());
    const int code = run_export(session_, entries_, err.get());
    last_err_ = read_stream(err.get());
    if (result != nullptr) *result = code;
    if (other) *another_mark = other->marked();
    if (!cut.cut()) {
      EXPECT_TRUE(cut.matches_folder());
      if (ended == nullptr) return {};
      *ended = true;
    }
    return cut.states(seed, sample_count());
  }

  // After the last OUT: each due message in one whole reply of its packet
  // id's file, and marked; every other message as it was.
  void expect_sent_once(const std::string& trace) {
    SCOPED_TRACE(trace);
    std::map<std::string, int> replies;  // tag -> times
    std::map<std::string, std::string> file_of;
    for (const char* packet_id : {"AAA", "BBB", "SENT"}) {
      // A reply file moved away to be sent counts once its marking began.
      if (std::string(packet_id) == "SENT" && !sent_counts_) continue;
      const std::string name = std::string(packet_id) + ".MSG";
      if (!fs::exists(test::folder() / name)) continue;
      const std::string bytes = read_file(test::folder() / name);
      ASSERT_GE(bytes.size(), 128u) << name;
      const std::string id = std::string(packet_id) == "SENT" ? "AAA" : packet_id;
      EXPECT_EQ(bytes.substr(0, 128), id + std::string(125, ' ')) << name;
      std::vector<std::string> messages;
      try {
        messages = reply_messages(bytes);
      } catch (const std::exception&) {
        ADD_FAILURE() << name << " holds a block that is no reply's header";
      }
      for (const std::string& message : messages) {
        const std::size_t open = message.find('<', 128);
        const std::size_t close = message.find('>', open);
        ASSERT_NE(close, std::string::npos) << "a reply without its tag in " << name;
        const std::string tag = message.substr(open + 1, close - open - 1);
        ++replies[tag];
        file_of[tag] = std::string(packet_id) == "SENT" ? "AAA" : packet_id;
      }
    }
    for (const TestArea& area : test_areas()) {
      EXPECT_TRUE(squish::check_area(test::env(), area.name).ok()) << area.name;
      AreaPtr handle = open_area(session_, area.name.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
      ASSERT_TRUE(handle) << area.name;
      for (uint32_t n = 1; n <= area.messages.size(); ++n) {
        const std::string tag = area.name + std::to_string(n);
        const uint32_t attr = area.messages[n - 1].attr;
        MessageHeader header;
        ASSERT_TRUE(read_header(*handle, n, &header)) << tag;
        header.attr &= ~squish::ATTR_UMSGID_VALID;  // set by every header the engine writes
        if (tag == marked_by_another_) {
          // Once the run that saw it has ended, its reply is out of the file
          // for good. A power cut while marking leaves a settling run unable
          // to tell that mark from ours whose record was lost: the reply may
          // stay, once.
          EXPECT_LE(replies[tag], another_mark_known_ ? 0 : 1) << tag << " was marked by another program";
          EXPECT_EQ(header.attr, attr | EXPORTED) << tag;
        } else if (is_due(attr)) {
          if (tag == may_go_twice_) {
            EXPECT_GE(replies[tag], 1) << tag << " went out that many times";
            EXPECT_LE(replies[tag], 2) << tag << " went out that many times";
          } else {
            EXPECT_EQ(replies[tag], 1) << tag << " went out that many times";
          }
          EXPECT_EQ(file_of[tag], area.packet_id) << tag;
          EXPECT_EQ(header.attr, attr | EXPORTED) << tag;
        } else {
          EXPECT_EQ(replies[tag], 0) << tag << " is not due";
          EXPECT_EQ(header.attr, attr) << tag;
        }
      }
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(test::folder())) {
      EXPECT_NE(entry.path().extension(), ".journal") << "a journal is left";
    }
  }

  Session session_{test::env()};
  TempDir original_;
  std::map<std::string, std::string> original_files_;
  AreaList entries_;
  std::string last_err_;  // of the last run
  std::string marked_by_another_;  // the tag of the message another program marked, if it did
  bool another_mark_known_ = false;  // and the run that saw it ended
  uint32_t another_mark_number_ = 2;  // the message of C that another program marks
  // A message whose reply may be in a reply file moved away before its
  // transaction's marking began, and so go out again.
  std::string may_go_twice_;
  bool sent_counts_ = false;  // SENT.MSG holds AAA.MSG's replies, moved away once marking began

  void run_killed_table(bool move_away);

  void run_kill_then_cut_table();

  void run_table(bool another_mark);
};

void PowerCuts::run_table(bool another_mark) {
  TempDir dir;
  InFolder in_folder(dir.path());
  const PowerCutState original{"original", original_files_};
  uint64_t first_cuts = 0;
  uint64_t states_tried = 0;
  // The last cut comes after the first OUT's end: what it left unsynced (the
  // journal's removal, the high-water marks) may be lost too.
  bool ended = false;
  for (uint64_t first = 1; !ended; ++first) {
    original.restore();
    bool marked = false;
    const std::vector<PowerCutState> states =
        run_cut(first, static_cast<uint32_t>(first), nullptr, &ended, another_mark ? &marked : nullptr);
    marked_by_another_ = marked ? "C2" : "";
    another_mark_known_ = ended;
    ++first_cuts;
    for (std::size_t i = 0; i < states.size(); ++i) {
      const PowerCutState& state = states[i];
      // The next OUT is cut before each of its syncs from the first state;
      // from the others, before one sync each, taken in turn.
      const bool every_sync = i == 0 || full_table();
      for (uint64_t second = every_sync ? 1 : 1 + (first + i) % 8;; ++second) {
        const std::string trace = (ended ? "first OUT cut after its end" : "first OUT cut at sync " + std::to_string(first)) +
                                  " leaving " + state.name +
                                  ", the next cut at sync " + std::to_string(second);
        state.restore();
        const std::vector<PowerCutState> after = run_cut(second, static_cast<uint32_t>(first * 1000 + second));
        ++states_tried;
        if (after.empty()) {
          expect_sent_once(trace + " (none)");
          break;
        }
        // One of the states the second cut leaves, in turn.
        after[(first + second) % after.size()].restore();
        int result = -1;
        EXPECT_TRUE(run_cut(0, 0, &result).empty());
        EXPECT_EQ(result, 0) << trace << "\n" << last_err_;
        expect_sent_once(trace + " leaving " + after[(first + second) % after.size()].name);
        if (HasFailure()) return;
        if (!every_sync) break;
      }
    }
  }
  EXPECT_GE(first_cuts, 5u) << "too few syncs to mean anything";
  RecordProperty("states", static_cast<int>(states_tried));
}

TEST_F(PowerCuts, EveryStateOfACutBeforeAnySyncOfTwoRunsEndsWithEachReplyOnce) { run_table(false); }

// Another program marks C2 between its selection and its mark: its reply
// leaves the file again, and stays out through a power cut after the run.
TEST_F(PowerCuts, AMarkOfAnotherProgramMidTransactionLeavesEachReplyOnceAtAnyCut) { run_table(true); }

// Killed at each write of an OUT, then another program marks A3 (when it is
// still due) before the next OUT: that OUT settles
// the journal, A3's reply leaves the file and the kept replies behind it move
// down. It is cut at each of its syncs; from one state of each cut, a last
// OUT runs to its end.
// With move_away, the user moves AAA.MSG away to send it instead: the
// replies went with their file once marking began, and their messages are
// marked by the settling run.
void PowerCuts::run_killed_table(bool move_away) {
  TempDir dir;
  InFolder in_folder(dir.path());
  const PowerCutState original{"original", original_files_};
  bool moved_some = false;
  for (uint64_t write = 1;; ++write) {
    original.restore();
    {
      FaultInjector kill(FaultPlan{.fail_write = write, .fail_later_writes = true});
      StreamPtr err(std::tmpfile());
      if (run_export(session_, entries_, err.get()) == 0) break;  // past the run's last write
    }
    bool marked = false;
    if (move_away) {
      // Its replies went with it once marking began, or once its journal
      // was cleared at the end (a kill at another file's clearing): no
      // reply is written before its journal names it.
      const fs::path journal = dir / "AAA.MSG.journal";
      sent_counts_ = fs::exists(dir / "AAA.MSG") && fs::file_size(dir / "AAA.MSG") >= 128 &&
                     (!fs::exists(journal) || read_file(journal).empty() ||
                      read_file(journal).find("TBJB") != std::string::npos);
      if (fs::exists(dir / "AAA.MSG")) fs::rename(dir / "AAA.MSG", dir / "SENT.MSG");
    } else {
      AreaPtr area = open_area(session_, "A", AREA_NORMAL, AREA_TYPE_SQUISH);
      ASSERT_TRUE(area);
      MessagePtr message = open_message(*area, OPEN_READ_WRITE, 3);
      ASSERT_TRUE(message);
      const StatusCode result = mark_exported(*message);
      ASSERT_TRUE(result == StatusCode::ok || result == StatusCode::not_selected);
      marked = result == StatusCode::ok && sync_area(*area) == StatusCode::ok;
    }
    marked_by_another_ = marked ? "A3" : "";
    PowerCutState killed{"killed", {}};
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      killed.files[entry.path().filename().string()] = read_file(entry.path());
    }
    for (uint64_t second = 1;; ++second) {
      const std::string trace = "killed at write " + std::to_string(write) + ", the next OUT cut at sync " +
                                std::to_string(second);
      killed.restore();
      const std::vector<PowerCutState> after = run_cut(second, static_cast<uint32_t>(write * 1000 + second));
      // A mark the killed run recorded may be taken as its own: A3's reply
      // may stay, once.
      another_mark_known_ = false;
      if (after.empty()) {
        expect_sent_once(trace + " (none)");
        if (HasFailure()) return;
        break;
      }
      moved_some = moved_some || second > 4;
      const PowerCutState& state = after[(write + second) % after.size()];
      state.restore();
      int result = -1;
      EXPECT_TRUE(run_cut(0, 0, &result).empty());
      EXPECT_EQ(result, 0) << trace << "\n" << last_err_;
      expect_sent_once(trace + " leaving " + state.name);
      if (HasFailure()) return;
    }
  }
  if (!move_away) {
    EXPECT_TRUE(moved_some) << "no settling run made enough syncs to move a reply";
  }
}

TEST_F(PowerCuts, ASettlingRunThatMovesRepliesDownIsCutAtEachSync) {
  run_killed_table(false);
}

TEST_F(PowerCuts, ASettlingRunThatMarksTheRepliesOfAFileMovedAwayIsCutAtEachSync) {
  run_killed_table(true);
}

// A kill: from its nth change on (a write, cut, sync, creation, removal),
// the run changes nothing more, and what it did not sync is not yet on the
// disk. With n = 0 it runs to its end, and lists its changes.
class Killed : public PowerCut {
 public:
  struct Step {
    Change change;
    std::string name;  // of the file changed or synced
  };
  Killed(TestEnv& env, uint64_t n) : PowerCut(env, 0), kill_at_(n) {}
  // The same, from where before's run left the disk.
  Killed(TestEnv& env, uint64_t n, const PowerCut& before) : PowerCut(env, 0, before), kill_at_(n) {}
  const std::vector<Step>& steps() const { return steps_; }
  bool killed() const { return killed_; }

  bool allow(Change change) override {
    if (kill_at_ != 0 && steps_.size() + 1 >= kill_at_) {
      killed_ = true;
      return false;
    }
    steps_.push_back(Step{change, ""});
    return PowerCut::allow(change);
  }
  void opened(const File& file, bool may_create) override {
    name_last(Change::create, file.path());
    PowerCut::opened(file, may_create);
  }
  void wrote(const File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) override {
    name_last(Change::write, file.path());
    PowerCut::wrote(file, offset, parts, count);
  }
  void truncated(const File& file, uint64_t size) override {
    name_last(Change::truncate, file.path());
    PowerCut::truncated(file, size);
  }
  void synced(const File& file) override {
    name_last(Change::sync, file.path());
    PowerCut::synced(file);
  }
  void removed(const std::string& path) override {
    name_last(Change::remove, path);
    PowerCut::removed(path);
  }

 private:
  void name_last(Change change, const std::string& path) {
    if (!steps_.empty() && steps_.back().change == change && steps_.back().name.empty()) {
      steps_.back().name = fs::path(path).filename().string();
    }
  }

  uint64_t kill_at_;
  bool killed_ = false;
  std::vector<Step> steps_;
};

using Steps = std::vector<Killed::Step>;

// Whether step is a change of that kind to a file whose name ends in suffix.
bool is_step(const Killed::Step& step, FileWatch::Change change, const std::string& suffix) {
  return step.change == change && step.name.ends_with(suffix);
}

// The first such change (1-based) from step number from on; 0 for none.
std::size_t first_step(const Steps& steps, std::size_t from, FileWatch::Change change, const std::string& suffix) {
  for (std::size_t i = from; i < steps.size(); ++i) {
    if (is_step(steps[i], change, suffix)) return i + 1;
  }
  return 0;
}

// The last such change (1-based) before change number before; 0 for none.
std::size_t last_step(const Steps& steps, FileWatch::Change change, const std::string& suffix,
                      std::size_t before = std::numeric_limits<std::size_t>::max()) {
  for (std::size_t i = std::min(before - 1, steps.size()); i-- > 0;) {
    if (is_step(steps[i], change, suffix)) return i + 1;
  }
  return 0;
}

// The changes of a whole OUT from the original files, which the kill points
// are found in.
void whole_run_steps(Session& session, const AreaList& entries, const PowerCutState& original, Steps* steps) {
  original.restore();
  Killed whole(test::env(), 0);
  StreamPtr err(std::tmpfile());
  ASSERT_EQ(run_export(session, entries, err.get()), 0) << read_stream(err.get());
  *steps = whole.steps();
}

// The first OUT killed at each point of the table, then the next OUT, which
// settles what the kill left, cut at each of its syncs; the disk comes back
// with each file's unsynced writes kept, lost or torn, the killed run's
// among them (from one state of each cut in turn, and from every state of
// the cut after its end); a last OUT runs to its end. Or the next OUT is
// killed too, at each of its changes, and the last one follows in the same
// boot. The kill points are those where what is on the disk and what is
// only in the system's cache differ in what settling must decide from.
void PowerCuts::run_kill_then_cut_table() {
  using Change = FileWatch::Change;
  struct KillPoint {
    const char* name;
    std::function<std::size_t(const Steps&)> find;
  };
  const std::vector<KillPoint> points = {
      {"before the replies' sync", [](const Steps& s) { return first_step(s, 0, Change::sync, ".MSG"); }},
      {"before the marking record's sync",
       [](const Steps& s) { return first_step(s, first_step(s, 0, Change::sync, ".MSG"), Change::sync, ".journal"); }},
      {"at the first mark", [](const Steps& s) { return first_step(s, 0, Change::write, ".sqd"); }},
      {"mid-marks",
       [](const Steps& s) { return first_step(s, first_step(s, 0, Change::write, ".sqd"), Change::write, ".sqd"); }},
      {"before an area's sync", [](const Steps& s) { return first_step(s, 0, Change::sync, ".sqd"); }},
      {"after the last area's sync", [](const Steps& s) { return last_step(s, Change::sync, ".sqd") + 1; }},
      {"at the journal's clearing", [](const Steps& s) {
         const std::size_t cut = last_step(s, Change::truncate, ".journal");
         return cut != 0 ? cut : last_step(s, Change::remove, ".journal");
       }},
  };

  TempDir dir;
  InFolder in_folder(dir.path());
  const PowerCutState original{"original", original_files_};
  Steps steps;
  ASSERT_NO_FATAL_FAILURE(whole_run_steps(session_, entries_, original, &steps));
  // With TOBRANE_POWER_CUT_FULL, killed at every change of the run too.
  std::vector<KillPoint> every = points;
  for (std::size_t n = 1; full_table() && n <= steps.size(); ++n) {
    every.push_back({"at a change", [n](const Steps&) { return n; }});
  }
  uint64_t states_tried = 0;
  std::vector<std::size_t> tried;
  for (const KillPoint& point : every) {
    const std::size_t kill_at = point.find(steps);
    ASSERT_GT(kill_at, 0u) << point.name << ": no such step in the run";
    ASSERT_LE(kill_at, steps.size()) << point.name;
    if (std::find(tried.begin(), tried.end(), kill_at) != tried.end()) continue;
    tried.push_back(kill_at);
    original.restore();
    Killed killed(test::env(), kill_at);
    {
      StreamPtr err(std::tmpfile());
      run_export(session_, entries_, err.get());
    }
    PowerCutState left{"killed", {}};
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      left.files[entry.path().filename().string()] = read_file(entry.path());
    }
    bool ended = false;
    for (uint64_t second = 1; !ended; ++second) {
      const std::string trace = std::string("killed ") + point.name + " (change " + std::to_string(kill_at) + ", " +
                                steps[kill_at - 1].name + "), the next OUT cut at sync " + std::to_string(second);
      left.restore();
      const std::vector<PowerCutState> after =
          run_cut(second, static_cast<uint32_t>(kill_at * 1000 + second), nullptr, &ended, nullptr, &killed);
      // After the run's end, every state the disk may come back in; before,
      // one of each cut's, in turn.
      for (std::size_t i = 0; i < after.size(); ++i) {
        if (!ended && !full_table() && i != (kill_at + second) % after.size()) continue;
        const PowerCutState& state = after[i];
        state.restore();
        int result = -1;
        EXPECT_TRUE(run_cut(0, 0, &result).empty());
        ++states_tried;
        EXPECT_EQ(result, 0) << trace << "\n" << last_err_;
        expect_sent_once(trace + (ended ? " (none)" : "") + " leaving " + state.name);
        if (HasFailure()) return;
      }
    }
    // Or the next OUT killed too, and a last OUT in the same folder, as a
    // user who kills a run twice: at each of its syncs and just after each
    // of its marks (with TOBRANE_POWER_CUT_FULL, at each of its changes).
    Steps next_steps;
    {
      left.restore();
      Killed whole_next(test::env(), 0, killed);
      StreamPtr err(std::tmpfile());
      run_export(session_, entries_, err.get());
      next_steps = whole_next.steps();
    }
    for (uint64_t second = 1; second <= next_steps.size(); ++second) {
      const bool after_mark = second >= 2 && is_step(next_steps[second - 2], Change::write, ".sqd");
      if (!full_table() && !after_mark && next_steps[second - 1].change != Change::sync) continue;
      const std::string trace = std::string("killed ") + point.name + " (change " + std::to_string(kill_at) +
                                "), the next OUT killed at its change " + std::to_string(second);
      left.restore();
      {
        Killed again(test::env(), second, killed);
        StreamPtr err(std::tmpfile());
        run_export(session_, entries_, err.get());
        EXPECT_TRUE(again.killed()) << trace;
      }
      int result = -1;
      EXPECT_TRUE(run_cut(0, 0, &result).empty());
      ++states_tried;
      EXPECT_EQ(result, 0) << trace << "\n" << last_err_;
      expect_sent_once(trace);
      if (HasFailure()) return;
    }
  }
  EXPECT_GE(tried.size(), 5u) << "the kill points fall together";
  RecordProperty("states", static_cast<int>(states_tried));
}

TEST_F(PowerCuts, AKillThenACutOrAKillOfTheNextRunEndsWithEachReplyOnce) { run_kill_then_cut_table(); }

// A new reply file's first block that the disk holds as zeros (its size
// and later pages kept), once the journal says its marking began: the next
// OUT mends the block, and it reaches the disk before the journal is
// cleared, whatever that OUT's cut at any of its syncs keeps; a last OUT
// then finds the file whole, every reply once.
TEST_F(PowerCuts, AMendedFirstBlockReachesTheDiskBeforeTheJournalGoes) {
  TempDir dir;
  InFolder in_folder(dir.path());
  const PowerCutState original{"original", original_files_};
  Steps steps;
  ASSERT_NO_FATAL_FAILURE(whole_run_steps(session_, entries_, original, &steps));
  const std::size_t first_mark = first_step(steps, 0, FileWatch::Change::write, ".sqd");
  ASSERT_GT(first_mark, 0u) << "no mark in the run";
  original.restore();
  {
    Killed killed(test::env(), first_mark);
    StreamPtr err(std::tmpfile());
    run_export(session_, entries_, err.get());
  }
  PowerCutState zeros{"a first block of zeros", {}};
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    zeros.files[entry.path().filename().string()] = read_file(entry.path());
  }
  ASSERT_TRUE(zeros.files.count("AAA.MSG.journal"));
  ASSERT_GE(zeros.files["AAA.MSG"].size(), 128u);
  zeros.files["AAA.MSG"].replace(0, 128, std::string(128, '\0'));
  bool ended = false;
  for (uint64_t second = 1; !ended; ++second) {
    zeros.restore();
    const std::vector<PowerCutState> after = run_cut(second, static_cast<uint32_t>(second), nullptr, &ended);
    for (const PowerCutState& state : after) {
      const std::string trace = (ended ? std::string("the next OUT cut after its end") :
                                         "the next OUT cut at sync " + std::to_string(second)) + " leaving " + state.name;
      state.restore();
      int result = -1;
      EXPECT_TRUE(run_cut(0, 0, &result).empty());
      EXPECT_EQ(result, 0) << trace << "\n" << last_err_;
      expect_sent_once(trace);
      if (HasFailure()) return;
    }
  }
}

// Killed while marking, then a reply file copied aside and back in place
// (a restore from a backup, a stick remounted): the copy holds the replies
// the journal names, a new file whose bytes are not yet on the disk. The
// next OUT, which keeps them and marks their messages, is cut at each of
// its syncs, with every state the disk may come back in, and a last OUT
// runs: no reply is lost or doubled, so the settling run puts the copy on
// the disk before it marks.
TEST_F(PowerCuts, AReplyFileCopiedAfterAKillReachesTheDiskBeforeItsMarks) {
  using Change = FileWatch::Change;
  TempDir dir;
  InFolder in_folder(dir.path());
  const PowerCutState original{"original", original_files_};
  Steps steps;
  ASSERT_NO_FATAL_FAILURE(whole_run_steps(session_, entries_, original, &steps));
  const std::size_t first_mark = first_step(steps, 0, Change::write, ".sqd");
  ASSERT_GT(first_mark, 0u);
  for (std::size_t kill_at = first_mark; kill_at <= first_mark + 2; ++kill_at) {
    original.restore();
    {
      Killed killed(test::env(), kill_at);
      StreamPtr err(std::tmpfile());
      run_export(session_, entries_, err.get());
    }
    // Everything the kill left taken as on the disk, but the copy of the
    // file of two areas.
    PowerCut copying(test::env(), 0);
    for (const char* name : {"AAA.MSG"}) {
      if (!fs::exists(dir / name)) continue;
      const std::string bytes = read_file(dir / name);
      remove_file(name, &test::env());
      File file;
      ASSERT_TRUE(File::open(name, File::Mode::create_exclusive, &file, nullptr, &test::env()).ok());
      ASSERT_TRUE(file.write_at(0, bytes.data(), bytes.size()).ok());
    }
    PowerCutState copied{"copied", {}};
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      copied.files[entry.path().filename().string()] = read_file(entry.path());
    }
    for (uint64_t second = 1;; ++second) {
      const std::string trace = "killed at change " + std::to_string(kill_at) + ", the copy's OUT cut at sync " +
                                std::to_string(second);
      copied.restore();
      const std::vector<PowerCutState> after =
          run_cut(second, static_cast<uint32_t>(kill_at * 1000 + second), nullptr, nullptr, nullptr, &copying);
      if (after.empty()) {
        expect_sent_once(trace + " (none)");
        if (HasFailure()) return;
        break;
      }
      // Cut at its first sync (the copy's), the run put nothing on the
      // disk: a copy torn then was lost by the copying, not by the run.
      if (second == 1) continue;
      for (const PowerCutState& state : after) {
        state.restore();
        int result = -1;
        EXPECT_TRUE(run_cut(0, 0, &result).empty());
        EXPECT_EQ(result, 0) << trace << "\n" << last_err_;
        expect_sent_once(trace + " leaving " + state.name);
        if (HasFailure()) return;
      }
    }
  }
}

// Another program marks C1 mid-transaction: C1's reply and C2's behind it
// leave AAA.MSG again (C2 goes out anew), and the journal first takes them
// back. The OUT is cut at each of its syncs; from every state the disk may
// come back in while that transaction is marking, the user moves AAA.MSG
// away to send it, and the next OUT runs: the journal claims no reply the
// moved file does not hold, so no message is marked without its reply.
TEST_F(PowerCuts, RepliesTakenOutAgainAreNotClaimedByTheFileMovedAway) {
  TempDir dir;
  InFolder in_folder(dir.path());
  const PowerCutState original{"original", original_files_};
  another_mark_number_ = 1;
  // C2's reply written anew behind the transaction may go with the file.
  may_go_twice_ = "C2";
  bool ended = false;
  for (uint64_t first = 1; !ended; ++first) {
    original.restore();
    bool marked = false;
    const std::vector<PowerCutState> states =
        run_cut(first, static_cast<uint32_t>(first), nullptr, &ended, &marked);
    marked_by_another_ = marked ? "C1" : "";
    another_mark_known_ = false;
    for (const PowerCutState& state : states) {
      const std::string trace = (ended ? std::string("cut after the OUT's end") :
                                         "cut at sync " + std::to_string(first)) + " leaving " + state.name;
      state.restore();
      const fs::path reply = dir / "AAA.MSG";
      const fs::path journal = dir / "AAA.MSG.journal";
      // Moved while the first transaction is marking, when its replies go
      // with the file (before, they may go out again; after, the journal
      // no longer speaks of them).
      const std::string records = fs::exists(journal) ? read_file(journal) : std::string();
      std::size_t transactions = 0;
      for (std::size_t at = records.find("TBJ3"); at != std::string::npos; at = records.find("TBJ3", at + 4)) {
        ++transactions;
      }
      sent_counts_ = fs::exists(reply) && transactions == 1 && records.find("TBJB") != std::string::npos;
      if (sent_counts_) fs::rename(reply, dir / "SENT.MSG");
      int result = -1;
      EXPECT_TRUE(run_cut(0, 0, &result).empty());
      EXPECT_EQ(result, 0) << trace << "\n" << last_err_;
      expect_sent_once(trace);
      fs::remove(dir / "SENT.MSG");
      if (HasFailure()) return;
    }
  }
}

// A disk that drops the writes not yet synced while the system keeps
// running (a USB disk pulled out and put back: no restart, so nothing but
// the disk tells what reached it): after a whole OUT, or one killed amid
// the last area's marks, at its sync, at the journal's clearing or at its
// removal, the disk
// comes back in each state it may hold (each file's unsynced writes kept,
// lost or torn), and the next OUT loses and doubles nothing.
TEST_F(PowerCuts, ADiskThatDropsUnsyncedWritesWithoutARestartLosesNoReply) {
  using Change = FileWatch::Change;
  TempDir dir;
  InFolder in_folder(dir.path());
  const PowerCutState original{"original", original_files_};
  Steps steps;
  ASSERT_NO_FATAL_FAILURE(whole_run_steps(session_, entries_, original, &steps));
  const std::vector<std::pair<std::string, std::size_t>> points = {
      {"after a whole OUT", 0},
      // Before the last area's last mark, the marks before it made.
      {"killed amid the last area's marks",
       last_step(steps, Change::write, ".sqd",
                 last_step(steps, Change::sync, ".journal", last_step(steps, Change::sync, ".sqd")))},
      {"killed at the last area's sync", last_step(steps, Change::sync, ".sqd")},
      {"killed at the journal's clearing", last_step(steps, Change::truncate, ".journal")},
      {"killed at the journal's removal", last_step(steps, Change::remove, ".journal")},
  };
  for (const auto& [name, kill_at] : points) {
    ASSERT_TRUE(name == "after a whole OUT" || kill_at > 0) << name << ": no such step in the run";
    original.restore();
    Killed first(test::env(), kill_at);
    {
      StreamPtr err(std::tmpfile());
      run_export(session_, entries_, err.get());
    }
    const std::vector<PowerCutState> states = first.states(static_cast<uint32_t>(kill_at), sample_count());
    for (const PowerCutState& state : states) {
      state.restore();
      int result = -1;
      EXPECT_TRUE(run_cut(0, 0, &result).empty());
      EXPECT_EQ(result, 0) << name << " leaving " << state.name << "\n" << last_err_;
      expect_sent_once(name + " leaving " + state.name);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tobrane::test
