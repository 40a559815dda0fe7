// The export's own error texts name the file they concern: in-process, where
// the power-cut watch fails a sync, and through the built program, whose
// sync the system fails (strace's fault injection): the sync of an area's
// files after its marks, which the text must lay at the area's .sqd, not at
// the reply file, and the journal's clearing at the end of the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qwk/export.h"
#include "tests/support/mail_fixtures.h"
#include "tests/support/power_cut.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

struct Exported {
  std::string area;  // the area's path, as the configuration names it
  int exit_code = 0;
  std::string err;
  std::vector<std::string> synced;
};

Exported export_cut_at(uint64_t cut_at, const TempDir& dir = TempDir()) {
  make_area(dir / "A", {{ATTR_LOCAL, "First\r"}, {ATTR_LOCAL, "Second\r"}});
  const AreaList areas = {AreaEntry{1, (dir / "A").string(), "AAA"}};
  InProcessRun in_process(dir.path());
  SyncNames watch(test::env(), cut_at);
  std::FILE* err = std::tmpfile();
  EXPECT_NE(err, nullptr);
  if (err == nullptr) return {};
  Exported run;
  run.area = areas[0].path;
  run.exit_code = static_cast<int>(run_export(test::session(), areas, err));
  run.err = read_stream(err);
  std::fclose(err);
  run.synced = watch.names();
  return run;
}

TEST(ExportErrorTexts, AFailedSyncOfAnAreaNamesTheAreasFile) {
  const Exported whole = export_cut_at(0);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  std::size_t area_sync = 0;
  while (area_sync < whole.synced.size() && whole.synced[area_sync] != "A.sqd") ++area_sync;
  ASSERT_LT(area_sync, whole.synced.size()) << "the area's files were never synced";

  const Exported cut = export_cut_at(area_sync + 1);

  EXPECT_EQ(cut.exit_code, 2);
  EXPECT_TRUE(cut.err.ends_with("Fatal Error: Can't write " + cut.area + ".sqd\n")) << cut.err;
  EXPECT_EQ(cut.err.find("AAA.MSG"), std::string::npos) << cut.err;
}

// The journal cannot be cleared at the end of the run (its cut or its sync
// fails): every reply is in its file and marked, so the run says which file
// it could not write, counts the error and ends with exit code 1; the
// journal stays for the next run, which finds everything in place.
TEST(ExportErrorTexts, AJournalThatCannotBeClearedIsNamedAndEndsWithExitCodeOne) {
  const Exported whole = export_cut_at(0);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  ASSERT_TRUE(whole.err.ends_with("\n\nMessages exported: 2, Errors: 0\n")) << whole.err;
  const std::string want = whole.err.substr(0, whole.err.size() - std::string("\n\nMessages exported: 2, Errors: 0\n").size()) +
                           "Fatal Error: Can't write AAA.MSG.journal\n\n\nMessages exported: 2, Errors: 1\n";
  ASSERT_FALSE(whole.synced.empty());
  ASSERT_EQ(whole.synced.back(), "AAA.MSG.journal") << "the clearing is the run's last sync";
  uint64_t writes = 0;
  {
    TempDir dir;
    make_area(dir / "A", {{ATTR_LOCAL, "First\r"}, {ATTR_LOCAL, "Second\r"}});
    InProcessRun in_process(dir.path());
    FaultInjector counted(FaultPlan{});
    ASSERT_EQ(run_export(test::session(), AreaList{AreaEntry{1, (dir / "A").string(), "AAA"}}, stderr), EXIT_OK);
    writes = counted.writes();
  }
  for (const bool cut_fails : {true, false}) {
    SCOPED_TRACE(cut_fails ? "the cut fails" : "the sync fails");
    TempDir dir;
    Exported failed;
    if (cut_fails) {
      // The journal's cut is the run's last write.
      make_area(dir / "A", {{ATTR_LOCAL, "First\r"}, {ATTR_LOCAL, "Second\r"}});
      InProcessRun in_process(dir.path());
      FaultInjector faults(FaultPlan{.fail_write = writes, .write_error = EIO});
      std::FILE* err = std::tmpfile();
      ASSERT_NE(err, nullptr);
      failed.exit_code = static_cast<int>(run_export(test::session(), AreaList{AreaEntry{1, (dir / "A").string(), "AAA"}}, err));
      failed.err = read_stream(err);
      std::fclose(err);
    } else {
      failed = export_cut_at(whole.synced.size(), dir);
    }
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, want);
    EXPECT_TRUE(fs::exists(dir / "AAA.MSG.journal"));

    write_file(dir / "Tobrane.Cfg", "1 A AAA\n");
    const RunResult again = run_tobrane(dir.path(), {"OUT"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("Messages exported: 0, Errors: 0"), std::string::npos) << again.err;
    EXPECT_EQ(reply_messages(read_file(dir / "AAA.MSG")).size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "AAA.MSG.journal"));
  }
}

// The built program, its nth fdatasync failed by the system with EIO (0:
// none), traced with the names of the files synced.
struct TracedRun {
  RunResult result;
  std::vector<std::string> synced;  // the files fdatasync was asked for, by name
};

TracedRun out_with_failed_sync(const fs::path& strace, uint64_t fail_at) {
  TempDir dir;
  make_area(dir / "A", {{ATTR_LOCAL, "First\r"}, {ATTR_LOCAL, "Second\r"}});
  write_file(dir / "Tobrane.Cfg", "1 A AAA\n");
  std::vector<std::string> argv = {strace.string(), "-f", "-qq", "-y", "-o", (dir / "trace").string(), "-E",
                                   "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=fdatasync"};
  if (fail_at != 0) {
    argv.push_back("-e");
    argv.push_back("inject=fdatasync:error=EIO:when=" + std::to_string(fail_at));
  }
  argv.push_back(tobrane_exe());
  argv.push_back("OUT");
  TracedRun run;
  run.result = run_program(dir.path(), argv);
  if (fs::exists(dir / "trace")) {
    for (const TracedSync& sync : traced_syncs(read_file(dir / "trace"), dir.path())) {
      if (!sync.name.empty()) run.synced.push_back(sync.name);
    }
  }
  return run;
}

TEST(ExportErrorTexts, TheBuiltProgramNamesTheFileWhoseSyncTheSystemFailed) {
  if (!can_use_linux_tools()) {
    GTEST_SKIP() << "the failed syncs are Linux system calls failed by strace, which a Windows program does not make";
  }
  const fs::path strace = find_on_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const TracedRun whole = out_with_failed_sync(strace, 0);
  if (whole.result.exit_code != 0 && whole.synced.empty()) GTEST_SKIP() << "strace cannot trace here: " << whole.result.err;
  ASSERT_EQ(whole.result.exit_code, 0) << whole.result.err;
  const std::string summary = "\n\nMessages exported: 2, Errors: 0\n";
  ASSERT_TRUE(whole.result.err.ends_with(summary)) << whole.result.err;
  const std::string before_summary = whole.result.err.substr(0, whole.result.err.size() - summary.size());
  const auto first_sync_of = [&](const std::string& name) {
    for (std::size_t i = 0; i < whole.synced.size(); ++i) {
      if (whole.synced[i] == name) return i + 1;
    }
    return std::size_t{0};
  };
  ASSERT_NE(first_sync_of("A.sqd"), 0u) << "the area's files were never synced";
  ASSERT_EQ(whole.synced.back(), "AAA.MSG.journal") << "the journal's clearing is the run's last sync";

  struct Case {
    const char* what;
    std::size_t fail_at;
    int exit_code;
    std::string err_ends_with;
  };
  const Case cases[] = {
      {"the area's sync", first_sync_of("A.sqd"), 2, "Fatal Error: Can't write A.sqd\n"},
      {"the journal's clearing", whole.synced.size(), 1,
       before_summary + "Fatal Error: Can't write AAA.MSG.journal\n\n\nMessages exported: 2, Errors: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TracedRun failed = out_with_failed_sync(strace, c.fail_at);
    EXPECT_EQ(failed.result.exit_code, c.exit_code) << failed.result.err;
    EXPECT_TRUE(failed.result.err.ends_with(c.err_ends_with)) << failed.result.err;
    EXPECT_EQ(failed.result.err.find("Can't write AAA.MSG\n"), std::string::npos) << failed.result.err;
  }
}

}  // namespace
}  // namespace tobrane::test
