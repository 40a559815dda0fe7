// The file layer's read stream and the rename that never replaces (special
// files: tests/file/special_files_posix_test.cpp).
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

}  // namespace
}  // namespace tobrane
