// The bundled example as scripts/example and the README's first run use it:
// the packet imported beside the point's own unsent message in the area
// general, which OUT then writes to the reply file EXAMPLE.MSG.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::BANNER;
using test::read_file;
using test::run_tobrane;
using test::TempDir;

namespace fs = std::filesystem;

// text padded with spaces to a whole number of 128-byte blocks.
std::string blocks(std::string text) {
  text.resize((text.size() + 127) / 128 * 128, ' ');
  return text;
}

std::string field(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

TEST(BundledExample, ExportsThePointsMessageAfterTheImport) {
  TempDir dir;
  const fs::path examples = fs::path(TOBRANE_SOURCE_DIR) / "examples";
  for (const char* file : {"MESSAGES.DAT", "Tobrane.Cfg", "general.sqd", "general.sqi"}) {
    fs::copy_file(examples / file, dir / file);
  }
  const auto in = run_tobrane(dir.path(), {"IN"});
  ASSERT_EQ(in.exit_code, 0) << in.err;

  const auto out = run_tobrane(dir.path(), {"OUT"});
  EXPECT_EQ(out.err, BANNER +
                         "Area #1: 1-1    \b\b\b\b\b2    \b\b\b\b\b3    \b\b\b\b\b\n"
                         "Area #2: 1-1    \b\b\b\b\b\n\n\n"
                         "Messages exported: 1, Errors: 0\n");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.exit_code, 0);

  // The packet id's block, then the message: its header block and its text
  // with QWK line ends and the tear line.
  const std::string header = " " + field("1", 7) + "12-15-26" + "18:05" + field("All", 25) + field("Jane Point", 25) +
                             field("Hello from a new point", 25) + std::string(12, ' ') + std::string(8, ' ') +
                             field("2", 6) + "\xE1" + std::string("\x01\x00\x01\x00", 4) + " ";
  const std::string text =
      "Hello all,\xE3this is my first message from my new point.\xE3\xE3Jane\xE3\xE3___\xE3 * Tobrane 0.72b/MSGAPI32\xE3";
  EXPECT_EQ(read_file(dir / "EXAMPLE.MSG"), blocks("EXAMPLE") + header + blocks(text));

  // Sent now: a second OUT finds nothing to export.
  const auto again = run_tobrane(dir.path(), {"OUT"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_file(dir / "EXAMPLE.MSG"), blocks("EXAMPLE") + header + blocks(text));
}

}  // namespace
}  // namespace tobrane
