// Power cuts for in-process tests, after LevelDB's fault-injection
// environment: a FileWatch that keeps, for the files of the env's folder,
// each file's content as of its last sync beside its content now, and the
// folder's names as of the folder's last sync beside its names now. At the
// chosen sync of the run it cuts the power: that sync and every change after
// it fail. It then gives the states the disk may come back in:
//
//   TempDir dir;  ... make the files, then:
//   InFolder in_folder(dir.path());  // the env works in dir (test_session.h)
//   PowerCut cut(test::env(), 3);  // the third sync is never made
//   run_export(session, areas, err);
//   for (const PowerCutState& state : cut.states(seed, samples)) {
//     state.restore();  // the folder as the state has it
//     ... run again, check ...
//   }
//
// A run may also start where a killed one left the disk: PowerCut(env,
// cut_at, killed) takes what killed's run did not sync as not yet durable,
// to be kept or lost at this one's cut (or at a cut after its end):
//
//   Killed killed(test::env(), n);  // a PowerCut that refuses every change from
//   run_export(...);                // its nth on, as a kill (tests/export/power_cut_test.cpp)
//   PowerCut next(test::env(), 2, killed);  // the next OUT, cut at its second sync
//   run_export(...);
//   next.states(seed, samples);  // the killed run's unsynced writes kept or lost too
//
// Per file, its writes since its last sync are kept or lost; for the folder,
// each name made or removed since its last sync (a renamed file's two names
// together) is kept or lost. A torn state keeps only some 4 KiB pages of a
// file's unsynced writes, its size as written: the pages lost read as they
// were on the disk, zeros past its synced end or where it was cut since.
// While the watch is set, syncs are its own: the system is not asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/file.h"
#include "tests/support/test_env.h"
#include "tests/support/test_support.h"

namespace tobrane::test {

// The files of the folder after a power cut: name and content.
struct PowerCutState {
  std::string name;  // what was kept and lost, for failure messages
  std::map<std::string, std::string> files;

  // The test env's folder (test::folder()) made to hold exactly these files.
  void restore() const;
};

class PowerCut : public FileWatch {
 public:
  // Every file in the env's folder is taken as on the disk; from now on
  // the changes made through env are recorded, and sync number cut_at
  // (counting file and folder syncs from 1; 0 for none) cuts the power.
  PowerCut(TestEnv& env, uint64_t cut_at);
  // The same, where the disk is as before's run left it: the files of the
  // folder as they are now (before's run must have made every change
  // through env), what that run did not sync not yet on the disk, as after
  // a kill. Set from now on in before's place.
  PowerCut(TestEnv& env, uint64_t cut_at, const PowerCut& before);
  ~PowerCut() override;
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  bool cut() const { return cut_; }
  uint64_t syncs() const { return syncs_; }

  // The states the disk may be in now: every combination of kept and lost
  // when there are at most 2^max_all_bits, or else all kept, all lost and
  // samples chosen by seed; then, for each file with unsynced writes, one
  // torn state of it (everything else kept), and one of all such files torn.
  std::vector<PowerCutState> states(uint32_t seed, std::size_t samples, unsigned max_all_bits = 3) const;

  // Whether the folder holds what was recorded: every change went through env.
  ::testing::AssertionResult matches_folder() const;

  bool allow(Change change) override;
  void opened(const File& file, bool may_create) override;
  void wrote(const File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) override;
  void truncated(const File& file, uint64_t size) override;
  void synced(const File& file) override;
  void renamed(const std::string& from, const std::string& to) override;
  void removed(const std::string& path) override;
  void folder_synced(const std::string& path) override;

 private:
  struct Node {
    std::string synced;
    std::string now;
    std::size_t cut_below = 0;  // the shortest it was cut to since its sync
  };
  using NodePtr = std::shared_ptr<Node>;
  // The file's name in the folder; empty when it lies elsewhere.
  std::string name_of(const std::string& path) const;
  Node* node_of(const File& file);

  TestEnv& env_;
  fs::path folder_;
  uint64_t cut_at_;
  uint64_t syncs_ = 0;
  bool cut_ = false;
  std::map<std::string, NodePtr> names_;    // now
  std::map<std::string, NodePtr> durable_;  // as of the folder's last sync
  std::vector<std::pair<std::string, std::string>> renames_;  // since then
  std::map<std::pair<uint64_t, uint64_t>, NodePtr> by_id_;
};

// A power cut (at sync cut_at; 0 for none) that also keeps the names of the
// files synced, in order, and "<folder>" for each sync of the folder.
class SyncNames : public PowerCut {
 public:
  SyncNames(TestEnv& env, uint64_t cut_at) : PowerCut(env, cut_at) {}
  const std::vector<std::string>& names() const { return names_; }

  void synced(const File& file) override;
  void folder_synced(const std::string& path) override;

 private:
  std::vector<std::string> names_;
};

// A sync the built program asked the system for, as a trace of strace -y
// shows it: "1234 fdatasync(5</tmp/x/AAA.MSG>) = 0". name is the file's
// name, "<folder>" for folder, and empty where the line is not such a call.
struct TracedSync {
  std::string line;
  std::string name;
  bool succeeded = false;
};
std::vector<TracedSync> traced_syncs(const std::string& trace, const fs::path& folder);

}  // namespace tobrane::test
