// The syncs that the power-cut tables count on are the system's: the built
// tobrane, run under strace, asks the system for the same syncs, of the same
// files and folder in the same order, as the same OUT in-process shows its
// watch. A sync that the file layer takes as made without asking the system
// would pass every in-process table and keep nothing through a real cut.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qwk/export.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/power_cut.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

constexpr uint32_t EXPORTED = ATTR_SENT | ATTR_SCANNED;

// The files synced, by name, and "<folder>" for the folder's syncs.
class SyncList : public PowerCut {
 public:
  explicit SyncList(TestEnv& env) : PowerCut(env, 0) {}
  const std::vector<std::string>& synced_names() const { return names_; }

  void synced(const File& file) override {
    names_.push_back(fs::path(file.path()).filename().string());
    PowerCut::synced(file);
  }
  void folder_synced(const std::string& path) override {
    names_.push_back("<folder>");
    PowerCut::folder_synced(path);
  }

 private:
  std::vector<std::string> names_;
};

// Two areas of one packet id and one of another, each with a message due.
void make_mail(const TempDir& dir) {
  make_area(dir / "A", {{ATTR_LOCAL, "First\r"}, {0, "Not ours\r"}, {ATTR_LOCAL, "Third\r"}});
  make_area(dir / "B", {{ATTR_LOCAL | EXPORTED, "Sent before\r"}, {ATTR_LOCAL, "Due\r"}});
  make_area(dir / "C", {{ATTR_LOCAL, "Another\r"}});
  write_file(dir / "Tobrane.Cfg", "1 A AAA\n2 B BBB\n3 C AAA\n");
}

TEST(SystemSyncs, TheBuiltProgramAsksTheSystemForEverySyncTheWatchSees) {
  if (!can_use_linux_tools()) {
    GTEST_SKIP() << "the syncs are traced as Linux system calls (strace), which a Windows program does not make";
  }
  const fs::path strace = find_on_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";

  std::vector<std::string> watched;
  {
    TempDir dir;
    make_mail(dir);
    const AreaList areas = {AreaEntry{1, (dir / "A").string(), "AAA"}, AreaEntry{2, (dir / "B").string(), "BBB"},
                            AreaEntry{3, (dir / "C").string(), "AAA"}};
    InProcessRun in_process(dir.path());
    SyncList list(test::env());
    ASSERT_EQ(run_export(test::session(), areas, stderr), 0);
    watched = list.synced_names();
  }
  ASSERT_GE(watched.size(), 6u) << "too few syncs to mean anything";

  TempDir dir;
  make_mail(dir);
  // Under ptrace the leak check of a sanitized build cannot run.
  const RunResult traced =
      run_program(dir.path(), {strace.string(), "-f", "-qq", "-y", "-o", (dir / "trace").string(), "-E",
                               "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=fsync,fdatasync,sync_file_range,syncfs",
                               tobrane_exe(), "OUT"});
  if (traced.exit_code != 0 && !fs::exists(dir / "trace")) GTEST_SKIP() << "strace cannot trace here: " << traced.err;
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  // Lines such as: fdatasync(5</tmp/x/AAA.MSG>) = 0
  std::vector<std::string> asked;
  std::istringstream lines(read_file(dir / "trace"));
  const std::string folder = fs::canonical(dir.path()).string();
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('<');
    const std::size_t close = line.find(">)");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << line;
    EXPECT_NE(line.find(") = 0"), std::string::npos) << line;
    const std::string path = line.substr(open + 1, close - open - 1);
    asked.push_back(path == folder ? "<folder>" : fs::path(path).filename().string());
  }
  EXPECT_EQ(asked, watched);
}

}  // namespace
}  // namespace tobrane::test
