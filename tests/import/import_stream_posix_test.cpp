// The import over message files that only POSIX can make: a stream whose
// reads fail part way (fopencookie), and an area the importing process may
// not write (a child process that gives up root).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "file/file.h"
#include "qwk/import.h"
#include "tests/support/api_helpers.h"
#include "tests/import/import_fixture.h"
#include "tests/support/area_reader.h"
#include "tests/support/qwk_packet.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

using ImportStream = ImportFixture;

// A message file that delivers its bytes up to fail_at and then reports a
// read error (not the end of the file).
struct FailingSource {
  std::string data;
  // A value equal to data.size() makes the source end normally instead of failing.
  std::size_t fail_at;
  std::size_t position = 0;
};

ssize_t failing_read(void* cookie, char* buffer, std::size_t size) {
  auto* source = static_cast<FailingSource*>(cookie);
  if (source->position >= source->fail_at) {
    // Zero tells stdio that the file has ended, -1 that the read failed. The end is tested first,
    // so a source whose fail_at is data.size() finishes without an error.
    if (source->position >= source->data.size()) return 0;
    errno = EIO;
    return -1;
  }
  // The read is cut short at fail_at, so the bytes before it still arrive and the error comes with
  // the next call: with fail_at 650 and 600 bytes delivered, a request for 4096 yields 50.
  const std::size_t n = std::min(size, source->fail_at - source->position);
  std::memcpy(buffer, source->data.data() + source->position, n);
  source->position += n;
  return static_cast<ssize_t>(n);
}

TEST_F(ImportStream, ReadErrorEndsTheImportAfterClosingWhatIsOpen) {
  QwkMessageFields first;
  first.conference = 4;
  first.body = "first";
  QwkMessageFields second = first;
  second.body = std::string(300, 's');  // three body blocks
  const std::string packet = qwk_packet({first, second});
  // The five backspaces take the cursor back over the count and its padding. No "2" follows,
  // because the second message fails before its count is shown.
  const std::string progress = "\nArea 4    : 1    \b\b\b\b\b";
  const std::string fatal = "Fatal Error: Can't read MESSAGES.DAT\n";

  const struct {
    const char* name;
    // Offsets follow the packet's blocks: 0 is the packet header, 1 and 2 are the first message's
    // header and body, 3 is the second's header and 4 to 6 its body. So 3 * QWK_BLOCK + 60 falls
    // inside the second header and 5 * QWK_BLOCK + 10 in the middle of its body.
    std::size_t fail_at;
    int64_t file_size;  // -1: size unknown
    std::string err;
    std::size_t stored;
  } cases[] = {
      {"in the packet header", 0, -1, fatal, 0},
      {"in a header", 3 * QWK_BLOCK + 60, static_cast<int64_t>(packet.size()), progress + fatal, 1},
      {"in a body", 5 * QWK_BLOCK + 10, static_cast<int64_t>(packet.size()), progress + fatal, 1},
      {"in a body, size unknown", 5 * QWK_BLOCK + 10, -1, progress + fatal, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps a message stored by one case out of the next one's
    // count.
    TempDir run;
    const AreaList areas = {{4, (run / "a4").string(), "P"}};
    FailingSource source{packet, c.fail_at};
    // The stream holds only a pointer to source, so it must be closed before source goes out of
    // scope. Without a seek function the import can only read forward.
    std::FILE* file = fopencookie(&source, "rb", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
    ASSERT_NE(file, nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();

    EXPECT_EQ(import_messages(test::session(), file, c.file_size, areas, out, err), 2);
    std::fclose(file);
    EXPECT_EQ(test::read_stream(out), "");
    EXPECT_EQ(test::read_stream(err), c.err);
    std::fclose(out);
    std::fclose(err);
    if (c.stored > 0) {
      const auto stored = read_area((run / "a4").string());
      ASSERT_EQ(stored.size(), c.stored);
      // The length is given because the stored text includes its closing NUL, at which a plain C
      // string would stop.
      EXPECT_EQ(stored[0].text, std::string("first\0", 6));
    }
  }
}

TEST_F(ImportStream, ReadOnlyAreaCannotTakeNewMessages) {
  const AreaList areas = {{4, base("a4"), "P"}};
  {
    AreaPtr area = open_area(test::session(), base("a4").c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    ASSERT_EQ(append_message(*area, make_header("Sender", "All", "First"), "first"), StatusCode::ok);
  }
  // Others may list and enter the directory but not create files in it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The owner loses write access too, so the area is also read-only when the test is not run by
  // root.
  fs::permissions(base("a4") + ".sqd", fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(base("a4") + ".sqi", fs::perms::owner_read | fs::perms::others_read);
  QwkMessageFields m;
  m.conference = 4;
  const std::string packet = qwk_packet({m, m});
  // Opened before the fork, so that parent and child share one file and the parent can read what
  // the child wrote.
  std::FILE* err = std::tmpfile();

  // Permissions do not bind root: the import runs in a child as nobody.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change it. Exit
    // code 100 keeps a failed switch apart from the import's own result.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    FailingSource source{packet, packet.size()};
    std::FILE* file = fopencookie(&source, "rb", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
    const int result = import_messages(test::session(), file, static_cast<int64_t>(packet.size()), areas, stdout, err);
    // _exit does not flush stdio buffers, so without this the messages could be lost. It also
    // skips the destructors, which leaves the temporary directory to the parent.
    std::fflush(err);
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string text = test::read_stream(err);
  std::fclose(err);
  const std::string error = "Error: Can't create message in area #4\n";
  const std::string expected = "\nArea 4    : 1    \b\b\b\b\b" + error + "2    \b\b\b\b\b" + error +
                               "\n\nTotal # of messages: 2\nErrors: 2\nSpeed: ";
  // Only the beginning is compared, as the speed that follows varies from run to run.
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(read_area(base("a4")).size(), 1u);
}

}  // namespace
}  // namespace tobrane::test
