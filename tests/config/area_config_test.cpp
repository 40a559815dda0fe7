/*
 * Pins down how the area configuration is parsed, down to the odd corners of its line format. Most
 * cases hand text to `load`, which writes it to a Tobrane.Cfg in a fresh temporary directory, runs
 * `load_areas` on it and returns the result code with the list, so a case is just a string and its
 * expected entries. The number conversion and the line trimming are also called directly, with
 * tables of inputs. No state is shared between tests.
 */
#include "config/area_config.h"

#include <gtest/gtest.h>

#include <tuple>

#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::TempDir;
using test::write_file;

struct Loaded {
  LoadAreasResult result = LOAD_AREAS_OK;
  AreaList areas;
};

Loaded load(const std::string& contents) {
  TempDir dir;
  write_file(dir / "Tobrane.Cfg", contents);
  Loaded loaded;
  loaded.result = load_areas(loaded.areas, (dir / "Tobrane.Cfg").string().c_str(), test::env());
  return loaded;
}

TEST(LoadAreas, MissingFileLeavesListUntouched) {
  TempDir dir;
  AreaList areas;
  EXPECT_EQ(load_areas(areas, (dir / "Tobrane.Cfg").string().c_str(), test::env()), LOAD_AREAS_CANT_OPEN);
  EXPECT_TRUE(areas.empty());
}

TEST(LoadAreas, ReadsDefinitionsInFileOrderWithDuplicates) {
  // The id ABCDEFGHIJK is cut to its first 8 characters, further fields are dropped, and a
  // semicolon opens a comment only as a line's first non-blank character, so ID;x stays whole. The
  // last line counts without a line end.
  const Loaded loaded = load(
      "; comment\n"
      "\n"
      "   \t  \n"
      " \t; indented comment\n"
      "3 /mail/three PKT extra fields ignored\n"
      "\t5\t \t/mail/five\t  ABCDEFGHIJK\n"
      "3 /mail/again ID;x\n"
      "7 last NOEOL");
  ASSERT_EQ(loaded.result, LOAD_AREAS_OK);
  // Must be an ASSERT: the loop below indexes the list by the expected count.
  ASSERT_EQ(loaded.areas.size(), 4u);
  const std::vector<std::tuple<int32_t, std::string, std::string>> expected = {
      {3, "/mail/three", "PKT"}, {5, "/mail/five", "ABCDEFGH"}, {3, "/mail/again", "ID;x"}, {7, "last", "NOEOL"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(loaded.areas[i].number, std::get<0>(expected[i])) << i;
    EXPECT_EQ(loaded.areas[i].path, std::get<1>(expected[i])) << i;
    EXPECT_EQ(loaded.areas[i].packet_id, std::get<2>(expected[i])) << i;
  }
}

TEST(LoadAreas, EmptyAndCommentOnlyFilesGiveEmptyList) {
  for (const char* contents : {"", "\n\n", "; only\n;comments\r\n", "\x1A"}) {
    const Loaded loaded = load(contents);
    EXPECT_EQ(loaded.result, LOAD_AREAS_OK) << contents;
    EXPECT_TRUE(loaded.areas.empty()) << contents;
  }
}

TEST(LoadAreas, CrLfLineEndsAndFinalEndOfFileMark) {
  // The final 0x1A must not end up in the last packet id, nor the CR of a CR LF pair in the
  // others.
  const Loaded loaded = load("1 one A\r\n2 two B\r\n3 three C\x1A");
  ASSERT_EQ(loaded.result, LOAD_AREAS_OK);
  ASSERT_EQ(loaded.areas.size(), 3u);
  EXPECT_EQ(loaded.areas[0].packet_id, "A");
  EXPECT_EQ(loaded.areas[1].packet_id, "B");
  EXPECT_EQ(loaded.areas[2].packet_id, "C");
}

TEST(LoadAreas, EndOfFileMarkOnlyCountsAsLastByte) {
  // Elsewhere 0x1A is an ordinary character and belongs to its field.
  const Loaded loaded = load("1 one A\x1A\n");
  ASSERT_EQ(loaded.result, LOAD_AREAS_OK);
  ASSERT_EQ(loaded.areas.size(), 1u);
  EXPECT_EQ(loaded.areas[0].packet_id, "A\x1A");
}

// Without a line feed behind it, the CR is not part of a line end and stays in the packet id.
TEST(LoadAreas, LoneCarriageReturnIsText) {
  const Loaded loaded = load("1 one A\r");
  ASSERT_EQ(loaded.result, LOAD_AREAS_OK);
  ASSERT_EQ(loaded.areas.size(), 1u);
  EXPECT_EQ(loaded.areas[0].packet_id, "A\r");
}

TEST(LoadAreas, LongLinesAreReadInPiecesOf199) {
  const std::string comment = ";" + std::string(198, 'x');  // exactly one piece
  // The remainder after 199 characters is a line of its own.
  EXPECT_EQ(load(comment + "\n1 a B\n").areas.size(), 1u);
  // The semicolon covers only its own piece of 199, so the rest of the same line is parsed as a
  // definition and gives the one area.
  EXPECT_EQ(load(comment + "2 rest C\n").areas.size(), 1u);
  EXPECT_EQ(load(comment + ";more\n").result, LOAD_AREAS_OK);
  EXPECT_EQ(load(comment + "   \n").result, LOAD_AREAS_OK);
  // The remainder has no area number in front, so it is refused although it continues a comment.
  EXPECT_EQ(load(comment + "words\n").result, LOAD_AREAS_ILLEGAL);

  // A definition whose line end falls just past the piece still reads whole.
  const std::string definition = "1 " + std::string(194, 'p') + " ID";  // 199 characters
  // 2 + 194 + 3 = 199 characters fill the piece, leaving CR LF alone as the next one; it must pass
  // as an empty line, not as an illegal definition.
  const Loaded loaded = load(definition + "\r\n");
  ASSERT_EQ(loaded.result, LOAD_AREAS_OK);
  ASSERT_EQ(loaded.areas.size(), 1u);
  EXPECT_EQ(loaded.areas[0].packet_id, "ID");
}

TEST(LoadAreas, IllegalDefinitionKeepsEarlierEntries) {
  for (const char* bad : {"abc path ID", "+ path ID", "- path ID", "#5 path ID", "4", "4 path", "4 path dir/ID",
                          "4 path dir\\ID"}) {
    const Loaded loaded = load(std::string("1 one A\n2 two B\n") + bad + "\n3 three C\n");
    EXPECT_EQ(loaded.result, LOAD_AREAS_ILLEGAL) << bad;
    // Loading stops at the bad line: areas 1 and 2 stay, area 3 behind it is not added.
    EXPECT_EQ(loaded.areas.size(), 2u) << bad;
  }
}

TEST(ParseAreaNumber, Conversions) {
  struct Case {
    const char* field;
    bool ok;
    int32_t number;
  };
  // Magnitudes up to 4294967295 wrap into 32 bits with the sign applied, so 4294967295 gives -1
  // and -4294967295 gives 1. Anything larger gives -1 whatever its sign. Trailing text is ignored,
  // but at least one digit must follow the optional sign.
  const Case cases[] = {
      {"12abc", true, 12},
      {"-3", true, -3},
      {"+7", true, 7},
      {"0", true, 0},
      {"65535", true, 65535},
      {"2147483647", true, 2147483647},
      {"2147483648", true, INT32_MIN},
      {"4294967295", true, -1},
      {"4294967296", true, -1},
      {"-4294967296", true, -1},
      {"99999999999999999999", true, -1},
      {"-2147483648", true, INT32_MIN},
      {"-4294967295", true, 1},
      {"\v\f\r9", true, 9},
      {"abc", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"#5", false, 0},
  };
  for (const Case& c : cases) {
    int32_t number = 0;
    EXPECT_EQ(parse_area_number(c.field, number), c.ok) << c.field;
    if (c.ok) {
      EXPECT_EQ(number, c.number) << c.field;
    }
  }
}

TEST(TrimLine, Cases) {
  // Blanks and tabs go from both ends and line feeds from the end; a CR counts as text at either
  // end.
  const std::pair<std::string, std::string> cases[] = {
      {" \t a b \t\n\n", "a b"}, {"\t\t", ""}, {"\n", ""}, {"x\r", "x\r"}, {"\ra ", "\ra"}, {"", ""}};
  for (const auto& [in, out] : cases) {
    std::string line = in;
    trim_line(line);
    EXPECT_EQ(line, out);
  }
}

TEST(FreeAreas, EmptiesTheListAndCanRepeat) {
  Loaded loaded = load("1 a B\n2 c D\n");
  free_areas(loaded.areas);
  EXPECT_TRUE(loaded.areas.empty());
  free_areas(loaded.areas);
  EXPECT_TRUE(loaded.areas.empty());
}

}  // namespace
}  // namespace tobrane
