// The import's area selection across messages, and a message file whose
// reads fail part way.
#include "qwk/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "msgbase/file.h"
#include "tests/support/area_reader.h"
#include "tests/support/qwk_packet.h"
#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

QwkHeader header_in(uint16_t conference) {
  QwkMessageFields fields;
  fields.conference = conference;
  const std::string bytes = qwk_header_block(fields);
  QwkHeader header;
  std::memcpy(header.block.data(), bytes.data(), header.block.size());
  return header;
}

class ImportUnit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(open_api(ApiInfo{}), 0); }
  void TearDown() override { close_api(); }
  std::string base(const std::string& name) { return (dir / name).string(); }

  TempDir dir;
};

TEST_F(ImportUnit, AreaSlotFollowsTheConferences) {
  const AreaList areas = {{3, base("a3"), "P"}, {5, base("a5"), "P"}, {7, base("missing/a7"), "P"},
                          {3, base("duplicate"), "P"}};
  ImportState state;

  // An unconfigured conference touches nothing, not even at the start.
  EXPECT_EQ(store_message(state, header_in(9), "x", areas), STORE_NOT_CONFIGURED);
  EXPECT_FALSE(state.current_area);
  EXPECT_EQ(state.current_conference, 0xFFFF);

  EXPECT_EQ(store_message(state, header_in(3), "1", areas), STORE_OK);
  ASSERT_TRUE(state.current_area);
  const AreaHandle* area3 = state.current_area.get();
  EXPECT_EQ(state.current_conference, 3);

  EXPECT_EQ(store_message(state, header_in(9), "x", areas), STORE_NOT_CONFIGURED);
  EXPECT_EQ(state.current_area.get(), area3);
  EXPECT_EQ(state.current_conference, 3);

  EXPECT_EQ(store_message(state, header_in(3), "2", areas), STORE_OK);
  EXPECT_EQ(state.current_area.get(), area3);  // kept, not reopened

  // A failed open empties the slot and is tried again by the next message.
  EXPECT_EQ(store_message(state, header_in(7), "x", areas), STORE_CANT_OPEN_AREA);
  EXPECT_FALSE(state.current_area);
  EXPECT_EQ(state.current_conference, 7);
  EXPECT_EQ(store_message(state, header_in(7), "x", areas), STORE_CANT_OPEN_AREA);
  EXPECT_FALSE(state.current_area);

  EXPECT_EQ(store_message(state, header_in(3), "3", areas), STORE_OK);
  EXPECT_EQ(store_message(state, header_in(5), "4", areas), STORE_OK);
  EXPECT_EQ(state.current_conference, 5);
  close_area(state.current_area);

  const auto a3 = read_area(base("a3"));
  ASSERT_EQ(a3.size(), 3u);
  EXPECT_EQ(a3[2].text, std::string("3\0", 2));
  EXPECT_EQ(read_area(base("a5")).size(), 1u);
  EXPECT_FALSE(fs::exists(base("duplicate") + ".sqd"));  // the first entry of a number wins
}

TEST_F(ImportUnit, FailedWriteIsReportedAndLeavesTheAreaOpen) {
  const AreaList areas = {{4, base("a4"), "P"}};
  ImportState state;
  ASSERT_EQ(store_message(state, header_in(4), "kept", areas), STORE_OK);
  const AreaHandle* area = state.current_area.get();
  {
    FaultPlan plan;
    plan.fail_write = 1;
    plan.fail_later_writes = true;
    FaultInjector faults(plan);
    EXPECT_EQ(store_message(state, header_in(4), "lost", areas), STORE_CANT_WRITE);
  }
  EXPECT_EQ(state.current_area.get(), area);
  EXPECT_EQ(store_message(state, header_in(4), "after", areas), STORE_OK);
  close_area(state.current_area);

  const auto stored = read_area(base("a4"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].text, std::string("after\0", 6));
}

// A message file that delivers its bytes up to fail_at and then reports a
// read error (not the end of the file).
struct FailingSource {
  std::string data;
  std::size_t fail_at;
  std::size_t position = 0;
};

ssize_t failing_read(void* cookie, char* buffer, std::size_t size) {
  auto* source = static_cast<FailingSource*>(cookie);
  if (source->position >= source->fail_at) {
    if (source->position >= source->data.size()) return 0;
    errno = EIO;
    return -1;
  }
  const std::size_t n = std::min(size, source->fail_at - source->position);
  std::memcpy(buffer, source->data.data() + source->position, n);
  source->position += n;
  return static_cast<ssize_t>(n);
}

TEST_F(ImportUnit, ReadErrorEndsTheImportAfterClosingWhatIsOpen) {
  QwkMessageFields first;
  first.conference = 4;
  first.body = "first";
  QwkMessageFields second = first;
  second.body = std::string(300, 's');  // three body blocks
  const std::string packet = qwk_packet({first, second});
  const std::string progress = "\nArea 4    : 1    \b\b\b\b\b";
  const std::string fatal = "Fatal Error: Can't read MESSAGES.DAT\n";

  const struct {
    const char* name;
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
    TempDir run;
    const AreaList areas = {{4, (run / "a4").string(), "P"}};
    FailingSource source{packet, c.fail_at};
    std::FILE* file = fopencookie(&source, "rb", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
    ASSERT_NE(file, nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();

    EXPECT_EQ(import_messages(file, c.file_size, areas, out, err), 2);
    std::fclose(file);
    EXPECT_EQ(test::read_stream(out), "");
    EXPECT_EQ(test::read_stream(err), c.err);
    std::fclose(out);
    std::fclose(err);
    if (c.stored > 0) {
      const auto stored = read_area((run / "a4").string());
      ASSERT_EQ(stored.size(), c.stored);
      EXPECT_EQ(stored[0].text, std::string("first\0", 6));
    }
  }
}

TEST_F(ImportUnit, StoreFailuresAreReportedByConference) {
  // The area exists; then every write fails, as on a full disk.
  const AreaList areas = {{4, base("a4"), "P"}};
  {
    AreaPtr area = open_area(base("a4").c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
  }
  QwkMessageFields m;
  m.conference = 4;
  const std::string packet = qwk_packet({m, m});
  FailingSource source{packet, packet.size()};
  std::FILE* file = fopencookie(&source, "rb", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
  ASSERT_NE(file, nullptr);
  std::FILE* err = std::tmpfile();

  FaultPlan plan;
  plan.fail_write = 1;
  plan.fail_later_writes = true;
  {
    FaultInjector faults(plan);
    EXPECT_EQ(import_messages(file, static_cast<int64_t>(packet.size()), areas, stdout, err), 1);
  }
  std::fclose(file);
  const std::string text = test::read_stream(err);
  std::fclose(err);
  const std::string error = "Error: Can't write message in area #4\n";
  const std::string expected = "\nArea 4    : 1    \b\b\b\b\b" + error + "2    \b\b\b\b\b" + error +
                               "\n\nTotal # of messages: 2\nErrors: 2\nSpeed: ";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(read_area(base("a4")).size(), 0u);
}

TEST_F(ImportUnit, ReadOnlyAreaCannotTakeNewMessages) {
  const AreaList areas = {{4, base("a4"), "P"}};
  {
    ImportState state;
    ASSERT_EQ(store_message(state, header_in(4), "first", areas), STORE_OK);
  }
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(base("a4") + ".sqd", fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(base("a4") + ".sqi", fs::perms::owner_read | fs::perms::others_read);
  QwkMessageFields m;
  m.conference = 4;
  const std::string packet = qwk_packet({m, m});
  std::FILE* err = std::tmpfile();

  // Permissions do not bind root: the import runs in a child as nobody.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    FailingSource source{packet, packet.size()};
    std::FILE* file = fopencookie(&source, "rb", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
    const int result = import_messages(file, static_cast<int64_t>(packet.size()), areas, stdout, err);
    std::fflush(err);
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string text = test::read_stream(err);
  std::fclose(err);
  const std::string error = "Error: Can't create message in area #4\n";
  const std::string expected = "\nArea 4    : 1    \b\b\b\b\b" + error + "2    \b\b\b\b\b" + error +
                               "\n\nTotal # of messages: 2\nErrors: 2\nSpeed: ";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(read_area(base("a4")).size(), 1u);
}

TEST_F(ImportUnit, FileOfUnknownSizeImportsLikeAnyOther) {
  QwkMessageFields big;
  big.conference = 4;
  big.body = std::string(200000, 'b') + "end";  // larger than one read step
  QwkMessageFields cut = big;
  cut.blocks = "999999";
  cut.body = "cut";
  std::string packet = qwk_packet({big}) + qwk_header_block(cut) + "cut";
  FailingSource source{packet, packet.size()};
  std::FILE* file = fopencookie(&source, "rb", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
  ASSERT_NE(file, nullptr);
  std::FILE* err = std::tmpfile();
  const AreaList areas = {{4, base("a4"), "P"}};

  EXPECT_EQ(import_messages(file, -1, areas, stdout, err), 0);
  std::fclose(file);
  const std::string text = test::read_stream(err);
  std::fclose(err);
  EXPECT_NE(text.find("\n\nTotal # of messages: 2\nErrors: 0\n"), std::string::npos) << text;
  const auto stored = read_area(base("a4"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].text, big.body + '\0');
  EXPECT_EQ(stored[1].text, std::string("cut\0", 4));
}

}  // namespace
}  // namespace tobrane::test
