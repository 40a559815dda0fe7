// The file layer's one open: only regular files, never a wait in the open,
// the reply file's no-follow mode, and the rename that never replaces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "msgbase/file.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The modes that create are included, so an existing special file must be refused by them as well.
constexpr File::Mode ALL_MODES[] = {File::Mode::read_only, File::Mode::read_write, File::Mode::create_exclusive,
                                    File::Mode::create_or_open_no_follow};

// A plain open of a fifo for reading waits for a writer, and none exists here, so an open that
// waits would hang the test.
TEST(FileOpen, RefusesWhatIsNotARegularFileAtOnce) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(fifo, dir / "link-to-fifo");
  // The link leads to a fifo, so the modes that follow links must judge what the link points to.
  // The two devices open without trouble by a plain open and have to be refused by their type.
  for (const std::string& path : {fifo, std::string(dir / "folder"), std::string(dir / "link-to-fifo"),
                                 std::string("/dev/zero"), std::string("/dev/null")}) {
    for (File::Mode mode : ALL_MODES) {
      File file;
      const Status status = File::open(path, mode, &file);
      EXPECT_FALSE(status.ok()) << path << " mode " << static_cast<int>(mode);
      EXPECT_FALSE(file.is_open()) << path;
    }
    // The stream open is a separate entry point and has to refuse the same paths.
    StreamPtr stream;
    EXPECT_FALSE(open_read_stream(path, &stream).ok()) << path;
    EXPECT_EQ(stream, nullptr);
  }
}

TEST(FileOpen, NoFollowCreatesOrOpensButNeverThroughALink) {
  TempDir dir;
  const std::string reply = dir / "PKT.MSG";
  File file;
  ASSERT_TRUE(File::open(reply, File::Mode::create_or_open_no_follow, &file).ok());
  ASSERT_TRUE(file.write_at(0, "abc", 3).ok());
  file.close();
  // The file exists by now, so this call takes the open half of the mode; the first one took the
  // create half.
  ASSERT_TRUE(File::open(reply, File::Mode::create_or_open_no_follow, &file).ok());
  uint64_t size = 0;
  ASSERT_TRUE(file.size(&size).ok());
  EXPECT_EQ(size, 3u);  // opened as it was, not cut
  file.close();

  // A link to a file, and a dangling one: neither is followed, nothing is made.
  fs::create_symlink(reply, dir / "LINK.MSG");
  // Creating through this link would make elsewhere.MSG, which is how a followed link would show.
  fs::create_symlink(dir / "elsewhere.MSG", dir / "DANGLING.MSG");
  EXPECT_FALSE(File::open(dir / "LINK.MSG", File::Mode::create_or_open_no_follow, &file).ok());
  EXPECT_FALSE(File::open(dir / "DANGLING.MSG", File::Mode::create_or_open_no_follow, &file).ok());
  EXPECT_FALSE(fs::exists(dir / "elsewhere.MSG"));
  EXPECT_EQ(test::read_file(reply), "abc");
}

TEST(FileOpen, ReadStreamTellsTheSizeAndReadsTheBytes) {
  TempDir dir;
  // The length is given because the null inside would otherwise end the string after "x".
  test::write_file(dir / "data", std::string("x\0y\r\n", 5));
  StreamPtr stream;
  uint64_t size = 0;
  ASSERT_TRUE(open_read_stream(dir / "data", &stream, &size).ok());
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(test::read_stream(stream.get()), std::string("x\0y\r\n", 5));  // binary: the CR stays
  EXPECT_EQ(open_read_stream(dir / "missing", &stream).code(), StatusCode::not_found);
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  TempDir dir;
  test::write_file(dir / "a", "new");
  test::write_file(dir / "b", "old");
  bool exists = false;
  // The exists flag tells a taken name apart from other failures.
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "b", &exists).ok());
  EXPECT_TRUE(exists);
  EXPECT_EQ(test::read_file(dir / "b"), "old");
  EXPECT_EQ(test::read_file(dir / "a"), "new");

  // The flag is still true from the failed call, so the next check also shows that a successful
  // rename clears it.
  ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c", &exists).ok());
  EXPECT_FALSE(exists);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(test::read_file(dir / "c"), "new");
}

}  // namespace
}  // namespace tobrane
