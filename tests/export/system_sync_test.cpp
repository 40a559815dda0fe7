// The syncs that the power-cut tables count on are the system's: the built
// tobrane, run under strace, asks the system for the same syncs, of the same
// files and folder in the same order, as the same OUT in-process shows its
// watch. A sync that the file layer takes as made without asking the system
// would pass every in-process table and keep nothing through a real cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qwk/export.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/power_cut.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

constexpr uint32_t EXPORTED = ATTR_SENT | ATTR_SCANNED;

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
    SyncNames list(test::env(), 0);
    ASSERT_EQ(run_export(test::session(), areas, stderr), 0);
    watched = list.names();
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
  std::vector<std::string> asked;
  for (const TracedSync& sync : traced_syncs(read_file(dir / "trace"), dir.path())) {
    ASSERT_FALSE(sync.name.empty()) << sync.line;
    EXPECT_TRUE(sync.succeeded) << sync.line;
    asked.push_back(sync.name);
  }
  EXPECT_EQ(asked, watched);
}

}  // namespace
}  // namespace tobrane::test
