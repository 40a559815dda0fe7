// The command line as a user meets it: banner, command check, configuration
// errors and exit codes, compared byte for byte.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/entry.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::BANNER;
using test::read_file;
using test::run_tobrane;
using test::TempDir;
using test::write_file;

// Everything expected on stderr after the banner for a rejected command. The comparison is byte
// for byte, so spacing and the blank line at the end count too.
const std::string USAGE =
    "Fatal Error: No command specified or invalid command\n\n"
    "Usage:  TOBRANE [IN|OUT]\n"
    "         IN:  Import Messages from MESSAGES.DAT\n"
    "         OUT: Export Messages to   xxxxxxxx.MSG\n\n";

// Each near miss runs in a folder whose configuration is illegal. Getting the usage text rather
// than the area definition error shows that the command is checked first.
TEST(Entry, InvalidCommandsGiveUsageWithoutReadingConfiguration) {
  // "I" and "INPUT" would pass a prefix comparison, "OUT " a trimming one. 0xC9 is 'I' (0x49) with
  // the top bit set, so "\xC9N" would pass as IN if bytes were cut to seven bits.
  const std::vector<std::vector<std::string>> invocations = {
      {}, {"INPUT"}, {"I"}, {"OUT "}, {""}, {"IN2"}, {"OUTPUT"}, {"import"}, {"\xC9N"}, {"-IN"}};
  for (const auto& args : invocations) {
    TempDir dir;
    // An illegal configuration would show if it were read.
    write_file(dir / "Tobrane.Cfg", "bad\n");
    const auto run = run_tobrane(dir.path(), args);
    // The first invocation has no arguments, so args[0] must not be touched for it.
    const std::string shown = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(run.err, BANNER + USAGE) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.exit_code, 2) << shown;
  }
}

TEST(Entry, ConfigurationErrors) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    std::string err;
  };
  // The packet id names the reply file, so one with a path separator is refused. Legal lines ahead
  // of a bad one do not save the run: the whole configuration is rejected.
  const Case cases[] = {
      {"missing", nullptr, "Fatal Error: Can't open TOBRANE.CFG file\n"},
      {"bad number after legal lines", "1 a A\n2 b B\nx c C\n",
       "Fatal Error: Illegal area definition in TOBRANE.CFG file\n"},
      {"one field", "1 a A\n5\n", "Fatal Error: Illegal area definition in TOBRANE.CFG file\n"},
      {"two fields", "5 path\n", "Fatal Error: Illegal area definition in TOBRANE.CFG file\n"},
      {"packet id with separator", "1 a A\n5 path ../x\n",
       "Fatal Error: Illegal area definition in TOBRANE.CFG file\n"},
  };
  for (const Case& c : cases) {
    // Both commands must fail alike, before either shows any text of its own.
    for (const char* command : {"IN", "out"}) {
      TempDir dir;
      // A null config leaves the folder without the file, which differs from an empty file: that
      // one is legal and configures no areas.
      if (c.config) write_file(dir / "Tobrane.Cfg", c.config);
      const auto run = run_tobrane(dir.path(), {command});
      EXPECT_EQ(run.err, BANNER + c.err) << c.name << " " << command;
      EXPECT_EQ(run.out, "") << c.name;
      EXPECT_EQ(run.exit_code, 2) << c.name;
    }
  }
}

TEST(Entry, FileNameOfConfigurationIsExact) {
  TempDir dir;
  write_file(dir / "TOBRANE.CFG", "");
  // Where case is ignored, the file just written also answers to this name, and OUT would succeed
  // with its empty configuration.
  if (std::filesystem::exists(dir / "Tobrane.Cfg")) GTEST_SKIP() << "file names are not case-sensitive here";
  const auto run = run_tobrane(dir.path(), {"OUT"});
  EXPECT_EQ(run.err, BANNER + "Fatal Error: Can't open TOBRANE.CFG file\n");
  EXPECT_EQ(run.exit_code, 2);
}

TEST(Entry, ValidCommandsInAnyCaseRunTheirCommand) {
  // With no areas configured and no packet, each command shows its own first
  // words and its own exit code.
  const std::vector<std::vector<std::string>> imports = {{"IN"}, {"in"}, {"In"}, {"iN", "extra", "args"}};
  // Arguments after the first are ignored, here and in the OUT, IN pair below.
  for (const auto& args : imports) {
    TempDir dir;
    write_file(dir / "Tobrane.Cfg", "; nothing yet\n");
    const auto run = run_tobrane(dir.path(), args);
    // Complaining about the packet proves that the command was accepted and the comment-only
    // configuration was read without error.
    EXPECT_EQ(run.err, BANNER + "Fatal Error: Can't open MESSAGES.DAT\n") << args[0];
    EXPECT_EQ(run.exit_code, 2) << args[0];
  }
  const std::vector<std::vector<std::string>> exports = {{"OUT"}, {"out"}, {"oUt"}, {"OUT", "IN"}};
  for (const auto& args : exports) {
    TempDir dir;
    write_file(dir / "Tobrane.Cfg", "");
    const auto run = run_tobrane(dir.path(), args);
    EXPECT_EQ(run.err, BANNER + "\n\nMessages exported: 0, Errors: 0\n") << args[0];
    EXPECT_EQ(run.exit_code, 0) << args[0];
  }
}

TEST(Entry, CommandComparisonFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(command_equals("oUt", "OUT"));
  EXPECT_TRUE(command_equals("in", "IN"));
  EXPECT_FALSE(command_equals("IN ", "IN"));
  EXPECT_FALSE(command_equals("I", "IN"));
  EXPECT_FALSE(command_equals("", "IN"));
  // 0xE9 and 0xC9 differ only in bit 0x20, as ASCII cases do, so folding by that bit alone would
  // wrongly match them.
  EXPECT_FALSE(command_equals("\xE9n", "\xC9N"));  // bytes above 127 are not folded
  EXPECT_TRUE(command_equals("\xC9n", "\xC9N"));
}

// The message base refusing to start: the only text after the banner, read
// before the configuration is looked at.
StatusCode refuse_api(const ApiInfo&, FileEnv&, SessionPtr*) { return StatusCode::invalid_argument; }

// The folder holds no configuration, so reading it first would give the TOBRANE.CFG error instead.
TEST(Entry, MessageBaseThatCannotStartEndsBeforeConfiguration) {
  TempDir dir;
  test::InFolder in_folder(dir.path());
  char program[] = "tobrane";
  char command[] = "IN";
  char* argv[] = {program, command, nullptr};
  testing::internal::CaptureStderr();
  const int result = run_tobrane(2, argv, test::env(), refuse_api);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(err, BANNER + "Fatal Error: Can't access Message-API\n");
}

TEST(Entry, MessageBaseRefusesUnknownVersion) {
  ApiInfo info;
  SessionPtr session;
  EXPECT_EQ(open_api(info, test::env(), &session), StatusCode::ok);
  EXPECT_TRUE(session);
  close_api(session);
  info.version = 2;
  EXPECT_NE(open_api(info, test::env(), &session), StatusCode::ok);
  // A refused open must leave the session empty, even though the same variable held an open one
  // before.
  EXPECT_FALSE(session);
}

}  // namespace
}  // namespace tobrane
