// The Windows file layer where Windows differs: range locks are mandatory, so
// a read of bytes that another handle holds locked waits for the lock, bounded
// like the byte-0 lock itself; and only files on a disk are opened.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "file/file.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::TempDir;

class LockedBase : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(path, std::string(256, 'h'));
    ASSERT_TRUE(File::open(path, File::Mode::read_write, &holder, nullptr, &holder_env).ok());
    env.lock_wait = std::chrono::milliseconds(300);
    ASSERT_TRUE(File::open(path, File::Mode::read_write, &other, nullptr, &env).ok());
    ASSERT_TRUE(holder.lock_first_byte(LockKind::area).ok());
  }

  // Lets go of the holder's lock a little after the call, in the middle of
  // the other handle's wait.
  std::thread release_soon() {
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      holder.unlock_first_byte(LockKind::area);
    });
  }

  TempDir dir;
  const std::string path = (dir / "area.sqd").string();
  SystemEnv holder_env;
  SystemEnv env;  // the other handle's: a short lock wait
  File holder;
  File other;
};

TEST_F(LockedBase, TheLockWaitsForAnotherHolderAndNoLonger) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other.lock_first_byte(LockKind::area).code(), StatusCode::busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  std::thread release = release_soon();
  const Status locked = other.lock_first_byte(LockKind::area);
  release.join();
  ASSERT_TRUE(locked.ok()) << locked.message();
  // The holder's own handle reads and writes under its lock.
  EXPECT_TRUE(other.write_at(0, "H", 1).ok());
  char byte = 0;
  EXPECT_TRUE(other.read_exact(0, &byte, 1).ok());
  EXPECT_EQ(byte, 'H');
  other.unlock_first_byte(LockKind::area);
}

TEST_F(LockedBase, AReadOfLockedBytesWaitsLikeTheLock) {
  char bytes[256];
  const auto start = std::chrono::steady_clock::now();
  const Status held = other.read_exact(0, bytes, sizeof bytes);
  if (held.ok()) GTEST_SKIP() << "range locks do not bind reads on this system (Wine)";
  EXPECT_EQ(held.code(), StatusCode::busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  std::thread release = release_soon();
  const Status read = other.read_exact(0, bytes, sizeof bytes);
  release.join();
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(std::string(bytes, sizeof bytes), std::string(256, 'h'));
}

TEST(WindowsFile, OnlyFilesOnADiskOpen) {
  TempDir dir;
  test::fs::create_directory(dir / "folder");
  for (const std::string& path : {(dir / "folder").string(), std::string("NUL")}) {
    File file;
    const Status status = File::open(path, File::Mode::read_only, &file, nullptr, &test::env());
    EXPECT_EQ(status.code(), StatusCode::invalid_argument) << path << ": " << status.message();
    EXPECT_FALSE(file.is_open()) << path;
  }
}

}  // namespace
}  // namespace tobrane
