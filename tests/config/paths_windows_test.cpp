// Area paths as Windows users write them in Tobrane.Cfg: backslashes or
// slashes between folders, and a drive letter. Only the Windows build runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/area_reader.h"
#include "tests/support/qwk_packet.h"
#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

TEST(WindowsPaths, BackslashesSlashesAndDriveLettersLeadToTheirFolders) {
  TempDir dir;
  fs::create_directories(dir / "mail" / "sub");
  std::string absolute = fs::absolute(dir / "mail" / "sub" / "three").string();
  std::replace(absolute.begin(), absolute.end(), '/', '\\');
  ASSERT_EQ(absolute[1], ':') << absolute;  // a drive letter
  write_file(dir / "Tobrane.Cfg", "1 mail\\one P\n2 mail/sub/two P\n3 " + absolute + " P\n");
  std::vector<QwkMessageFields> messages(3);
  for (uint16_t i = 0; i < 3; ++i) {
    messages[i].conference = static_cast<uint16_t>(i + 1);
    messages[i].body = "Message " + std::to_string(i + 1) + QWK_CR;
  }
  write_file(dir / "MESSAGES.DAT", qwk_packet(messages));

  const RunResult result = run_tobrane(dir.path(), {"IN"});

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  const fs::path bases[] = {dir / "mail" / "one", dir / "mail" / "sub" / "two", dir / "mail" / "sub" / "three"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(bases[i].string());
    EXPECT_TRUE(fs::exists(bases[i].string() + ".sqi"));
    const auto stored = read_area(bases[i].string());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "Message " + std::to_string(i + 1) + "\r" + std::string(1, '\0'));
  }
}

}  // namespace
}  // namespace tobrane::test
