// The export's own error texts name the file they concern. A sync that
// fails can only be had in-process (the power-cut watch fails it): here the
// sync of an area's files after its marks, which the text must lay at the
// area's .sqd, not at the reply file.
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

// The power cut at sync number cut_at (0: none), with the files synced
// before it, by name.
class SyncNames : public PowerCut {
 public:
  SyncNames(TestEnv& env, uint64_t cut_at) : PowerCut(env, cut_at) {}
  const std::vector<std::string>& names() const { return names_; }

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

struct Exported {
  std::string area;  // the area's path, as the configuration names it
  int exit_code = 0;
  std::string err;
  std::vector<std::string> synced;
};

Exported export_cut_at(uint64_t cut_at) {
  TempDir dir;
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

}  // namespace
}  // namespace tobrane::test
