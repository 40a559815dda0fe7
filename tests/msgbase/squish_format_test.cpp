/*
 * Checks the hash functions and the byte layout of the base header, frame header and index record
 * against fixed values. Each layout test encodes a filled struct into a zeroed buffer, compares
 * the bytes at known offsets, then decodes them and expects an equal struct back. The offset
 * checks are needed beside the round trip, since an encoder and decoder with the same wrong offset
 * would still agree with each other.
 */
#include "msgbase/squish_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/squish_builder.h"

namespace tobrane::squish {
namespace {

using test::get_le32;

TEST(SquishNameHash, MatchesTheFormatsTestVectors) {
  struct Case {
    std::string name;
    uint32_t hash;
  };
  // Letters count in lower case, four bits apart: "All" goes 0x61, 0x67C, 0x682C, the same as
  // "ALL".
  const Case cases[] = {
      {"", 0x00000000},          {"A", 0x00000061},
      {"a", 0x00000061},         {"All", 0x0000682C},
      {"ALL", 0x0000682C},       {"Sysop Name", 0x2628F8B5},
      {"JOE USER", 0x1577CFD2},  {"Alexander Kowalski-Smith", 0x404A40E8},
      {"J\xDCrgen", 0x07838DBE},
  };
  for (const Case& c : cases) EXPECT_EQ(name_hash(c.name.c_str(), c.name.size()), c.hash) << c.name;
}

TEST(SquishNameHash, StopsAtNulAndAtTheFieldWidth) {
  // The length covers all 8 bytes, yet only the three before the NUL count, so the result equals
  // that of "All".
  EXPECT_EQ(name_hash("All\0Junk", 8), 0x0000682Cu);
  // A full 36-byte field has no NUL: the hash must not read past it.
  const std::string full(36, 'x');
  const std::string longer = full + "tail";
  // The second call passes a length of 40, so equal hashes show that 36 is a cap even when the
  // caller gives more.
  EXPECT_EQ(name_hash(full.c_str(), 36), name_hash(longer.c_str(), longer.size()));
}

TEST(SquishIndexHash, SetsBit31ForReadMessages) {
  MessageHeader header;
  std::strcpy(header.to, "JOE USER");
  EXPECT_EQ(index_hash(header), 0x1577CFD2u);
  header.attr = ATTR_READ;
  // The read attribute adds only 0x80000000 to the recipient's hash: 0x1577CFD2 becomes
  // 0x9577CFD2.
  EXPECT_EQ(index_hash(header), 0x9577CFD2u);
}

TEST(SquishLayout, BaseHeaderFieldsSitAtTheirOffsets) {
  BaseHeader h;
  h.len = 0x0102;
  h.rsvd1 = 0x0304;
  h.num_msg = 0x11111111;
  h.high_msg = 0x22222222;
  h.skip_msg = 0x33333333;
  h.high_water = 0x44444444;
  h.uid = 0x55555555;
  h.base[0] = 'n';
  h.begin_frame = 0x66666666;
  h.last_frame = 0x77777777;
  h.free_frame = 0x88888888;
  h.last_free_frame = 0x99999999;
  h.end_frame = 0xAAAAAAAA;
  h.max_msg = 0xBBBBBBBB;
  h.keep_days = 0xCCDD;
  h.sz_sqhdr = 0xEEFF;
  // The array starts at offset 132, so element 123 is byte 255, the last of the record.
  h.rsvd2[123] = 0x7F;
  std::string bytes(256, '\0');
  encode_base_header(h, reinterpret_cast<uint8_t*>(bytes.data()));
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x01\x04\x03", 4));
  EXPECT_EQ(get_le32(bytes, 4), 0x11111111u);
  EXPECT_EQ(get_le32(bytes, 8), 0x22222222u);
  EXPECT_EQ(get_le32(bytes, 12), 0x33333333u);
  EXPECT_EQ(get_le32(bytes, 16), 0x44444444u);
  EXPECT_EQ(get_le32(bytes, 20), 0x55555555u);
  EXPECT_EQ(bytes[24], 'n');
  EXPECT_EQ(get_le32(bytes, 104), 0x66666666u);
  EXPECT_EQ(get_le32(bytes, 108), 0x77777777u);
  EXPECT_EQ(get_le32(bytes, 112), 0x88888888u);
  EXPECT_EQ(get_le32(bytes, 116), 0x99999999u);
  EXPECT_EQ(get_le32(bytes, 120), 0xAAAAAAAAu);
  EXPECT_EQ(get_le32(bytes, 124), 0xBBBBBBBBu);
  EXPECT_EQ(get_le32(bytes, 128), 0xEEFFCCDDu);  // keep_days, then sz_sqhdr
  EXPECT_EQ(bytes[255], '\x7F');
  EXPECT_EQ(decode_base_header(reinterpret_cast<const uint8_t*>(bytes.data())), h);
}

TEST(SquishLayout, FrameHeaderAndIndexRecordFieldsSitAtTheirOffsets) {
  // No byte value repeats among the fields after the id, so a swapped field or byte order shows in
  // the dump.
  FrameHeader f{FRAME_ID, 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x11121314, 0x1516, 0x1718};
  std::string bytes(28, '\0');
  encode_frame_header(f, reinterpret_cast<uint8_t*>(bytes.data()));
  EXPECT_EQ(test::to_hex(bytes),
            "53 44 ae af 04 03 02 01 08 07 06 05 0c 0b 0a 09\n"
            "10 0f 0e 0d 14 13 12 11 16 15 18 17 ");
  EXPECT_EQ(decode_frame_header(reinterpret_cast<const uint8_t*>(bytes.data())), f);

  IndexRecord r{0x100, 7, 0x9577CFD2};
  std::string record(12, '\0');
  encode_index_record(r, reinterpret_cast<uint8_t*>(record.data()));
  EXPECT_EQ(test::to_hex(record), "00 01 00 00 07 00 00 00 d2 cf 77 95 ");
  EXPECT_EQ(decode_index_record(reinterpret_cast<const uint8_t*>(record.data())), r);
}

}  // namespace
}  // namespace tobrane::squish
