// The file layer's read stream, the rename that never replaces, and the
// env's folder (special files: tests/file/special_files_posix_test.cpp).
#include <gtest/gtest.h>

#include "file/file.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(FileOpen, ReadStreamTellsTheSizeAndReadsTheBytes) {
  TempDir dir;
  test::write_file(dir / "data", std::string("x\0y\r\n", 5));
  StreamPtr stream;
  uint64_t size = 0;
  ASSERT_TRUE(open_read_stream((dir / "data").string(), &stream, &size, &test::env()).ok());
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(test::read_stream(stream.get()), std::string("x\0y\r\n", 5));  // binary: the CR stays
  EXPECT_EQ(open_read_stream((dir / "missing").string(), &stream, nullptr, &test::env()).code(), StatusCode::not_found);
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  TempDir dir;
  test::write_file(dir / "a", "new");
  test::write_file(dir / "b", "old");
  bool exists = false;
  EXPECT_FALSE(rename_no_replace((dir / "a").string(), (dir / "b").string(), &exists, &test::env()).ok());
  EXPECT_TRUE(exists);
  EXPECT_EQ(test::read_file(dir / "b"), "old");
  EXPECT_EQ(test::read_file(dir / "a"), "new");

  ASSERT_TRUE(rename_no_replace((dir / "a").string(), (dir / "c").string(), &exists, &test::env()).ok());
  EXPECT_FALSE(exists);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(test::read_file(dir / "c"), "new");
}

// Every call on a relative name works in the env's folder, never in the
// process's directory; an absolute name is taken as it is.
TEST(EnvFolder, RelativeNamesLieInTheFolderAndAbsoluteOnesWhereTheySay) {
  TempDir dir;
  TempDir elsewhere;
  SystemEnv env;
  env.folder = dir.path().string();

  File file;
  ASSERT_TRUE(File::open("made", File::Mode::create_exclusive, &file, nullptr, &env).ok());
  ASSERT_TRUE(file.write_at(0, "bytes", 5).ok());
  EXPECT_EQ(file.path(), "made");  // as given, for the texts that name it
  EXPECT_TRUE(file.still_at("made"));
  EXPECT_TRUE(sync_folder_of("made", &env).ok());
  file.close();  // Windows moves and removes files that are not open
  EXPECT_EQ(test::read_file(dir / "made"), "bytes");
  EXPECT_FALSE(fs::exists("made"));

  ASSERT_TRUE(rename_no_replace("made", "moved", nullptr, &env).ok());
  ASSERT_TRUE(File::open("moved", File::Mode::read_only, &file, nullptr, &env).ok());
  EXPECT_TRUE(file.still_at("moved"));
  EXPECT_FALSE(file.still_at("made"));
  file.close();
  std::vector<std::string> names;
  ASSERT_TRUE(list_folder(".", &names, &env).ok());
  EXPECT_EQ(names, std::vector<std::string>{"moved"});
  StreamPtr stream;
  ASSERT_TRUE(open_read_stream("moved", &stream, nullptr, &env).ok());
  EXPECT_EQ(test::read_stream(stream.get()), "bytes");
  stream.reset();
  remove_file("moved", &env);
  EXPECT_FALSE(fs::exists(dir / "moved"));

  const std::string absolute = (elsewhere / "there").string();
  ASSERT_TRUE(File::open(absolute, File::Mode::create_exclusive, &file, nullptr, &env).ok());
  EXPECT_TRUE(fs::exists(elsewhere / "there"));
  EXPECT_FALSE(fs::exists(dir / "there"));
}

}  // namespace
}  // namespace tobrane
