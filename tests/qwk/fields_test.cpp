/*
 * Checks how the fixed-width fields of a 128-byte packet block are trimmed, parsed, written and
 * translated. Header tests put text or 16-bit numbers into a cleared header and compare either the
 * raw bytes or what trim_field and parse_qwk_number read back. Body tests run whole buffers
 * through trimming and the line-end translation between 0xE3 and carriage return. The last tests
 * read blocks from a stream and compare one complete header byte for byte.
 */
#include "qwk/fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qwk/dates.h"
#include "qwk/layout.h"
#include "qwk/packet_reader.h"

namespace tobrane {
namespace {

// Gives a view into the string, not a copy, so the pointer holds only while the string lives and
// is not resized.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct TrimCase {
  const char* name;
  std::string field;
  std::string expected;
};

// Trimming stops at length 1, which is why an all-blank field gives one blank and only a field of
// width 0 or one starting with NUL gives an empty text.
TEST(TrimField, KeepsEverythingUpToTheLastNonBlank) {
  const std::vector<TrimCase> cases = {
      {"trailing blanks", "AB   ", "AB"},
      {"full field keeps its last byte", "ABCDE", "ABCDE"},
      {"all blanks give one blank", "     ", " "},
      {"leading and inner blanks stay", " B C ", " B C"},
      {"width 1 letter", "A", "A"},
      {"width 1 blank", " ", " "},
      {"width 0", "", ""},
      {"only 0x20 is trimmed", "A\t\xE3  ", "A\t\xE3"},
      {"NUL ends the text", std::string("AB\0CD", 5), "AB"},
      {"NUL at the start", std::string("\0B   ", 5), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_field(bytes(c.field), c.field.size()), c.expected) << c.name;
  }
}

// Every width a header field or a short body has, with its last non-blank
// and a NUL at every place (fields of 16 to 32 bytes are read in two loads
// that overlap): the text is what the definition gives byte by byte.
TEST(TrimField, EveryWidthWithItsLastNonBlankAndNulAnywhere) {
  // Reference model: blanks are trimmed from the end first, then the text is cut at the first NUL.
  // A NUL is not a blank and stops the trimming, so blanks in front of it stay: "A", blank, NUL,
  // blank trims to length 3 and is cut to 2.
  const auto expected = [](const std::string& field) {
    std::size_t length = field.size();
    while (length > 1 && field[length - 1] == ' ') --length;
    const std::size_t nul = field.find('\0');
    return std::min(length, nul == std::string::npos ? length : nul);
  };
  // Running from 0 to 40 covers widths on both sides of 16 and 32, where the way of loading the
  // bytes may change.
  for (std::size_t width = 0; width <= 40; ++width) {
    for (std::size_t last = 0; last <= width; ++last) {
      // last bytes of text ('x' and inner blanks), the rest blanks
      std::string field(width, ' ');
      for (std::size_t i = 0; i < last; ++i) field[i] = i % 3 == 1 ? ' ' : 'x';
      // The pattern can put a blank in the last place (with last 2, index 1 is one), so this byte
      // is forced to be non-blank.
      if (last > 0) field[last - 1] = 'y';
      ASSERT_EQ(trimmed_length(bytes(field), width), expected(field)) << width << " " << last;
      for (std::size_t nul = 0; nul < width; ++nul) {
        std::string with_nul = field;
        with_nul[nul] = '\0';
        ASSERT_EQ(trimmed_length(bytes(with_nul), width), expected(with_nul)) << width << " " << last << " " << nul;
      }
    }
  }
}

TEST(TrimField, FullNameKeepsAllCharactersAndNeighboursStay) {
  QwkHeader header;
  header.clear();
  // The name fills its field, leaving no blank or NUL behind it; only the width keeps the reading
  // from running on into "Hello".
  const std::string name = "Abcdefghijklmnopqrstuvwxy";  // 25 characters
  header.set_text(qwk_field::TO, "Zed");
  header.set_text(qwk_field::FROM, name);
  header.set_text(qwk_field::SUBJECT, "Hello");
  const QwkBlock before = header.block;

  EXPECT_EQ(trim_field(header.field(qwk_field::FROM), qwk_field::FROM.width), name);
  EXPECT_EQ(trim_field(header.field(qwk_field::TO), qwk_field::TO.width), "Zed");
  EXPECT_EQ(trim_field(header.field(qwk_field::SUBJECT), qwk_field::SUBJECT.width), "Hello");
  EXPECT_EQ(trim_field(header.field(qwk_field::PASSWORD), qwk_field::PASSWORD.width), " ");
  EXPECT_EQ(header.block, before);
}

// The number field is 7 bytes at offset 1, so the blanks at bytes 0 and 8 prove that the cut text
// reached neither neighbour. Short text is not padded: "xy" leaves "CDEFGH" standing, so a field
// must be cleared before it is reused for shorter text.
TEST(QwkHeader, SetTextCutsLongTextAndKeepsTheRestOfTheField) {
  QwkHeader header;
  header.clear();
  header.set_text(qwk_field::MSG_NUMBER, "123456789");
  header.set_text(qwk_field::SUBJECT, "ABCDEFGH");
  header.set_text(qwk_field::SUBJECT, "xy");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.block.data()), 9), " 1234567 ");
  EXPECT_EQ(trim_field(header.field(qwk_field::SUBJECT), qwk_field::SUBJECT.width), "xyCDEFGH");
}

// The low byte comes first, at 123 and 125, and the blanks at 122 and 127 show that the writes
// stay within their two bytes. 0xFFFE must read back unsigned, not as -2.
TEST(QwkHeader, BinaryFieldsAreLittleEndian) {
  QwkHeader header;
  header.clear();
  header.set_conference(0x1234);
  header.set_logical_number(0xFFFE);
  EXPECT_EQ(header.block[122], QWK_BLANK);
  EXPECT_EQ(header.block[123], 0x34);
  EXPECT_EQ(header.block[124], 0x12);
  EXPECT_EQ(header.block[125], 0xFE);
  EXPECT_EQ(header.block[126], 0xFF);
  EXPECT_EQ(header.block[127], QWK_BLANK);
  EXPECT_EQ(header.conference(), 0x1234);
  EXPECT_EQ(header.logical_number(), 0xFFFE);
}

struct NumberCase {
  std::string text;
  long expected;
};

// Leading white space and one sign are accepted, then digits up to the first other character. No
// digit directly after the sign gives 0, and a number too large for long stops at its limit.
TEST(ParseQwkNumber, ReadsLikeAtoiAndSaturates) {
  const std::vector<NumberCase> cases = {
      {"2", 2},       {"12", 12},     {"-3", -3},     {"+7", 7},     {" \t\n5", 5},
      {"12ab", 12},   {"", 0},        {"ab", 0},      {"-", 0},      {"+-1", 0},
      {"- 1", 0},     {"1 2", 1},     {"007", 7},
      {"99999999999999999999999", LONG_MAX},
      {"-99999999999999999999999", LONG_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_qwk_number(c.text), c.expected) << c.text;
}

TEST(ParseQwkNumber, BlockCountFieldsReadAsTheirNumbers) {
  const std::vector<NumberCase> cases = {
      {"2     ", 2}, {"     2", 2}, {"123456", 123456}, {"      ", 0}, {"x2    ", 0},
  };
  for (const auto& c : cases) {
    QwkHeader header;
    header.clear();
    header.set_text(qwk_field::BLOCKS, c.text);
    header.set_text(qwk_field::PASSWORD, "999999999999");  // a neighbour of digits
    // This byte directly follows the 6 bytes of the block count, so reading too far would turn
    // 123456 into 1234569.
    header.block[qwk_field::ACTIVE.offset] = '9';
    EXPECT_EQ(parse_qwk_number(trim_field(header.field(qwk_field::BLOCKS), qwk_field::BLOCKS.width)),
              c.expected)
        << '"' << c.text << '"';
  }
}

// The import's reading of a body: trim the whole buffer as one field, then
// turn line ends into carriage returns.
std::string read_body(const std::string& buffer) {
  std::string text = trim_field(bytes(buffer), buffer.size());
  auto* data = reinterpret_cast<uint8_t*>(text.data());
  // Source and target are the same buffer: each 0xE3 becomes one carriage return, so the length
  // stays as trimmed.
  decode_line_ends(data, data, text.size());
  return text;
}

TEST(Body, ReadingTrimsAndDecodesLineEnds) {
  const auto pad = [](std::string s, std::size_t size) {
    s.resize(size, ' ');
    return s;
  };
  struct Case {
    const char* name;
    std::string buffer;
    std::string expected;
  };
  std::string full(2 * QWK_BLOCK_SIZE, 'x');
  full.back() = 'Z';
  // A line end is not a blank, so as the very last byte it keeps the 127 blanks before it. Bytes
  // behind a NUL are dropped before decoding.
  const std::vector<Case> cases = {
      {"full last block keeps its last byte", full, full},
      {"trailing line end", pad("Hi\xE3", 128), "Hi\r"},
      {"line end as the very last byte", pad("", 127) + "\xE3", pad("", 127) + "\r"},
      {"inner NUL ends the text", pad(std::string("AB\0C\xE3", 5), 128), "AB"},
      {"no line ends: trimming only", pad("one\ntwo  three", 128), "one\ntwo  three"},
      {"line feeds and other bytes pass", pad("a\xE3\nb\x8D\xE3", 128), "a\r\nb\x8D\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_body(c.buffer), c.expected) << c.name;
}

// The decoding notes a NUL wherever it lies (in the bytes taken 16 at a time
// or in the tail), and a text without one is trimmed of its blanks alone:
// both must give what trimming the whole field gives.
TEST(Body, DecodingNotesNulAndBlankTrimmingMatchesTrimming) {
  for (const std::size_t size : {1u, 7u, 8u, 9u, 16u, 17u, 40u, 128u, 300u}) {
    for (std::size_t text = 0; text <= size; ++text) {
      std::string field(text, 'x');
      field.resize(size, ' ');
      const auto* data = bytes(field);
      ASSERT_EQ(blank_trimmed_length(data, size), trimmed_length(data, size)) << size << " " << text;
    }
    for (std::size_t at = 0; at < size; ++at) {
      // Rebuilt on each pass so that it holds a single NUL, at the place under test.
      std::string field(size, '\xE3');
      std::string decoded(size, '\0');
      EXPECT_FALSE(decode_line_ends(bytes(field), reinterpret_cast<uint8_t*>(decoded.data()), size));
      EXPECT_EQ(decoded, std::string(size, '\r'));
      field[at] = '\0';
      EXPECT_TRUE(decode_line_ends(bytes(field), reinterpret_cast<uint8_t*>(decoded.data()), size))
          << size << " " << at;
    }
  }
}

// A carriage return and a 0xE3 already in the text both end up as 0xE3, so both come back as
// carriage returns.
TEST(Body, EncodingTurnsNulToBlankAndCarriageReturnToLineEnd) {
  std::string buffer("A\0B\rC\n\xE3\x8D", 8);
  buffer.resize(QWK_BLOCK_SIZE, '\0');
  encode_body(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
  // The literal is split because C is a hex digit and would otherwise be taken into the \xE3
  // escape.
  std::string expected("A B\xE3" "C\n\xE3\x8D", 8);
  expected.resize(QWK_BLOCK_SIZE, ' ');
  EXPECT_EQ(buffer, expected);
  // What the export writes, the import reads back with carriage returns.
  EXPECT_EQ(read_body(buffer), "A B\rC\n\r\x8D");
}

// unique_ptr does not call its deleter for a null pointer, so a failed tmpfile never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

TEST(Blocks, ReadWholeBlocksOnly) {
  File file(std::tmpfile());
  ASSERT_TRUE(file);
  QwkBlock a;
  QwkBlock b;
  a.fill('a');
  b.fill('b');
  ASSERT_EQ(std::fwrite(a.data(), 1, a.size(), file.get()), a.size());
  ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), file.get()), b.size());
  ASSERT_EQ(std::fwrite("tail", 1, 4, file.get()), 4u);  // a partial block
  // Besides going back to the first block, this is the repositioning C requires between writing to
  // a stream and reading from it.
  std::rewind(file.get());

  QwkBlock got{};
  PacketReader packet(file.get());
  ASSERT_TRUE(packet.read_block(got.data()));
  EXPECT_EQ(got, a);
  ASSERT_TRUE(packet.read_block(got.data()));
  EXPECT_EQ(got, b);
  EXPECT_FALSE(packet.read_block(got.data()));
  EXPECT_FALSE(packet.read_block(got.data()));
}

// A known reply header, built as the export builds it, against its bytes.
TEST(QwkHeader, KnownMessageHeaderIsByteExact) {
  MsgStamp written;
  written.set_month(12);
  written.set_day(31);
  written.set_year(19);
  written.set_hours(23);
  written.set_minutes(59);

  QwkHeader header;
  header.clear();
  header.block[qwk_field::STATUS.offset] = '*';
  header.set_text(qwk_field::MSG_NUMBER, "1234");
  // One 13-character text fills the date and time fields together, bytes 8 to 20.
  header.set_text(qwk_field::DATE_TIME, format_qwk_date(written));
  header.set_text(qwk_field::TO, "All");
  header.set_text(qwk_field::FROM, "Jane Q. Sysop-Longername");
  header.set_text(qwk_field::SUBJECT, "A subject that is far too long to fit");
  header.set_text(qwk_field::BLOCKS, "3");
  header.block[qwk_field::ACTIVE.offset] = QWK_ACTIVE;
  // 1234 is 0x04D2, stored as D2 04; 258 is 0x0102, stored as 02 01.
  header.set_conference(1234);
  header.set_logical_number(258);

  static const char expected[] =
      "*"                          //   0 status
      "1234   "                    //   1 msg_number
      "12-31-99"                   //   8 date
      "23:59"                      //  16 time
      "All                      "  //  21 to
      "Jane Q. Sysop-Longername "  //  46 from
      "A subject that is far to"   //  71 subject (25)
      "o"
      "            "               //  96 password
      "        "                   // 108 ref_number
      "3     "                     // 116 blocks
      "\xE1"                       // 122 active
      "\xD2\x04"                   // 123 conference 1234
      "\x02\x01"                   // 125 logical_number 258
      " ";                         // 127 net_tag
  // The closing NUL of the literal is not part of the block, hence the minus 1; a miscounted blank
  // above stops the build here.
  static_assert(sizeof expected - 1 == QWK_BLOCK_SIZE);
  EXPECT_EQ(std::string(header.block.begin(), header.block.end()),
            std::string(expected, QWK_BLOCK_SIZE));
}

}  // namespace
}  // namespace tobrane
