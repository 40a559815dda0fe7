// A read-only area: files made immutable, which even root cannot write
// (a Linux file attribute).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::append_message;
using test::make_header;
using test::read_file;
using test::read_text;
using test::TempDir;

AreaPtr create(const TempDir& dir, const std::string& name = "area") {
  return open_area(test::session(), (dir / name).string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
}

// Makes files immutable, which even root cannot write, for the life of the
// object; false from set() when the file system or the process cannot.
class Immutable {
 public:
  bool set(const test::fs::path& file) {
    if (!flag(file, true)) return false;
    // Recorded only once the flag is on, so the destructor clears just what this object set, even
    // when a later file fails.
    files_.push_back(file);
    return true;
  }
  ~Immutable() {
    for (const auto& file : files_) flag(file, false);
  }

 private:
  // Opens for reading only: the attribute is changed through ioctl, and a file already immutable
  // could not be opened for writing to clear it again.
  static bool flag(const test::fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Changes one bit of the flags just read, so the file's other attributes survive. After a
    // failed read flags is still 0, but ok then keeps it from being written.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::vector<test::fs::path> files_;
};

TEST(MsgApi, AReadOnlyAreaReadsButFailsEveryChange) {
  TempDir dir;
  {
    AreaPtr area = create(dir);
    ASSERT_TRUE(area);
    ASSERT_EQ(append_message(*area, make_header("A", "B", "C", ATTR_LOCAL), "kept"), StatusCode::ok);
  }
  const std::string data = read_file(dir / "area.sqd");
  // Declared after dir, so destroyed before it: the flags are cleared first, as an immutable file
  // cannot be deleted. This also holds when the test skips.
  Immutable immutable;
  if (!immutable.set(dir / "area.sqd") || !immutable.set(dir / "area.sqi")) {
    GTEST_SKIP() << "cannot make files read-only here";
  }
  // Both files exist by now, so AREA_CREATE_IF_NEEDED too has to open them as they are.
  for (int mode : {AREA_NORMAL, AREA_CREATE_IF_NEEDED}) {
    AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), mode, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    // The length 5 counts the stored NUL after the four letters; without it the expected string
    // would end at "kept".
    EXPECT_EQ(read_text(*area, 1), std::string("kept\0", 5));
    EXPECT_FALSE(open_message(*area, OPEN_CREATE, 0));
    const MessageHeader new_header = make_header("A", "B", "C");
    EXPECT_NE(queue_message(*area, &new_header, "x", 2, 0, nullptr), StatusCode::ok);
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, 1);
    ASSERT_TRUE(message);
    MessageHeader header;
    ASSERT_EQ(read_message(*message, &header, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_NE(mark_message(*message, ATTR_SENT, 0, 0), StatusCode::ok);
    EXPECT_EQ(mark_message(*message, ATTR_SENT, ATTR_LOCAL, ATTR_SENT), StatusCode::read_only);
    EXPECT_EQ(lock_area(*area), StatusCode::read_only);
    EXPECT_NE(set_high_water(*area, 1), StatusCode::ok);
    // The refused mark must not show in the open handle either.
    EXPECT_EQ(get_high_water(*area), 0u);
  }
  EXPECT_EQ(read_file(dir / "area.sqd"), data);
}

}  // namespace
}  // namespace tobrane
