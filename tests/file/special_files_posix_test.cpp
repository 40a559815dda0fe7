// The file layer's one open against what only POSIX makes here: FIFOs,
// devices and symbolic links are refused, and never waited on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "file/file.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr File::Mode ALL_MODES[] = {File::Mode::read_only, File::Mode::read_write, File::Mode::create_exclusive,
                                    File::Mode::create_or_open_no_follow};

TEST(FileOpen, RefusesWhatIsNotARegularFileAtOnce) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(fifo, dir / "link-to-fifo");
  for (const std::string& path : {fifo, std::string(dir / "folder"), std::string(dir / "link-to-fifo"),
                                 std::string("/dev/zero"), std::string("/dev/null")}) {
    for (File::Mode mode : ALL_MODES) {
      File file;
      const Status status = File::open(path, mode, &file, nullptr, &test::env());
      EXPECT_FALSE(status.ok()) << path << " mode " << static_cast<int>(mode);
      EXPECT_FALSE(file.is_open()) << path;
    }
    StreamPtr stream;
    EXPECT_FALSE(open_read_stream(path, &stream, nullptr, &test::env()).ok()) << path;
    EXPECT_EQ(stream, nullptr);
  }
}

TEST(FileOpen, NoFollowCreatesOrOpensButNeverThroughALink) {
  TempDir dir;
  const std::string reply = dir / "PKT.MSG";
  File file;
  ASSERT_TRUE(File::open(reply, File::Mode::create_or_open_no_follow, &file, nullptr, &test::env()).ok());
  ASSERT_TRUE(file.write_at(0, "abc", 3).ok());
  file.close();
  ASSERT_TRUE(File::open(reply, File::Mode::create_or_open_no_follow, &file, nullptr, &test::env()).ok());
  uint64_t size = 0;
  ASSERT_TRUE(file.size(&size).ok());
  EXPECT_EQ(size, 3u);  // opened as it was, not cut
  file.close();

  // A link to a file, and a dangling one: neither is followed, nothing is made.
  fs::create_symlink(reply, dir / "LINK.MSG");
  fs::create_symlink(dir / "elsewhere.MSG", dir / "DANGLING.MSG");
  EXPECT_FALSE(File::open(dir / "LINK.MSG", File::Mode::create_or_open_no_follow, &file, nullptr, &test::env()).ok());
  EXPECT_FALSE(File::open(dir / "DANGLING.MSG", File::Mode::create_or_open_no_follow, &file, nullptr, &test::env()).ok());
  EXPECT_FALSE(fs::exists(dir / "elsewhere.MSG"));
  EXPECT_EQ(test::read_file(reply), "abc");
}

// The status flags of the one descriptor open on path, as Linux shows them
// in /proc; -1 when they cannot be told.
long descriptor_flags(const std::string& path) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) != fs::path(path)) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string key; info >> key;) {
      std::string value;
      info >> value;
      if (key == "flags:") return std::stol(value, nullptr, 8);
    }
  }
  return -1;
}

// The open does not wait on a FIFO, but what it keeps of a regular file reads
// and writes as usual: blocking, in the access mode asked, closed on exec.
TEST(FileOpen, ARegularFileIsKeptBlockingInItsAccessMode) {
  if (!fs::exists("/proc/self/fdinfo")) GTEST_SKIP() << "no /proc/self/fdinfo here";
  TempDir dir;
  const std::string existing = fs::canonical(dir.path()) / "existing";
  test::write_file(existing, "12345");
  const struct {
    File::Mode mode;
    std::string path;
    long access;
    uint64_t size;
  } cases[] = {
      {File::Mode::read_only, existing, O_RDONLY, 5},
      {File::Mode::read_write, existing, O_RDWR, 5},
      {File::Mode::create_exclusive, fs::canonical(dir.path()) / "new", O_RDWR, 0},
      {File::Mode::create_or_open_no_follow, existing, O_RDWR, 5},
  };
  for (const auto& c : cases) {
    File file;
    ASSERT_TRUE(File::open(c.path, c.mode, &file, nullptr, &test::env()).ok()) << c.path;
    const long flags = descriptor_flags(c.path);
    ASSERT_NE(flags, -1) << c.path;
    EXPECT_EQ(flags & O_NONBLOCK, 0) << c.path;
    EXPECT_EQ(flags & O_ACCMODE, c.access) << c.path;
    EXPECT_NE(flags & O_CLOEXEC, 0) << c.path;
    EXPECT_EQ(file.size_at_open(), std::optional<uint64_t>(c.size)) << c.path;
  }
}

}  // namespace
}  // namespace tobrane
