/*
 * Checks the packed date stamp from its bits up to its two text forms. Header bytes go through
 * parse_qwk_date into a MsgStamp, whose fields are compared before format_qwk_date and
 * format_fts_date turn it back into text. Further tests fill stamps through the setters, raw words
 * and std::tm values. Years count from 1980 and seconds are held halved, so 1999 is 19 and 59
 * seconds print as 58.
 */
#include "qwk/dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tobrane {
namespace {

// A header whose date and time fields hold the given 8 and 5 bytes, every
// other byte set to filler.
QwkHeader header_with(const std::string& date, const std::string& time, uint8_t filler = ' ') {
  QwkHeader header;
  header.block.fill(filler);
  // Both copies take the full field width, so date must hold at least 8 bytes and time at least 5.
  std::memcpy(header.field(qwk_field::DATE), date.data(), qwk_field::DATE.width);
  std::memcpy(header.field(qwk_field::TIME), time.data(), qwk_field::TIME.width);
  return header;
}

// Takes the stamp by value, so the month repair made by format_fts_date stays in this copy.
std::string fts(MsgStamp stamp) {
  char text[20];
  return format_fts_date(text, stamp);
}

// The numbers are raw stamp fields: the year is the two digits plus 20, modulo 100, so 99 gives
// 19, 00 gives 20 and 79 gives 99.
struct DateCase {
  const char* name;
  std::string date;
  std::string time;
  unsigned month, day, year, hours, minutes;
  std::string fts_text;
  std::string qwk_text;
};

TEST(QwkDates, ParseAndFormatBothWays) {
  // Numbers keep the low bits their field can hold: month 99 gives 3 (4 bits), day 45 gives 13 (5
  // bits), minute 75 gives 11 (6 bits). Strings with an inner NUL need an explicit length, or they
  // would end there.
  const std::vector<DateCase> cases = {
      {"last minute of 1999", "12-31-99", "23:59", 12, 31, 19, 23, 59,
       "31 Dec 99  23:59:00", "12-31-9923:59"},
      {"first minute of 2000", "01-01-00", "00:00", 1, 1, 20, 0, 0,
       "01 Jan 00  00:00:00", "01-01-0000:00"},
      {"1980 is year field 0", "02-29-80", "12:00", 2, 29, 0, 12, 0,
       "29 Feb 80  12:00:00", "02-29-8012:00"},
      {"2079 is year field 99", "07-04-79", "09:05", 7, 4, 99, 9, 5,
       "04 Jul 79  09:05:00", "07-04-7909:05"},
      {"blanks and non-digits give 0", "  -  -99", "ab:cd", 0, 0, 19, 0, 0,
       "00 Jan 99  00:00:00", "00-00-9900:00"},
      {"out of range keeps low bits", "99-45-99", "23:75", 3, 13, 19, 23, 11,
       "13 Mar 99  23:11:00", "03-13-9923:11"},
      {"month -1 is 15", "-1-01-99", "01:02", 15, 1, 19, 1, 2,
       "01 Jan 99  01:02:00", "15-01-9901:02"},
      {"separators not examined", "10x09y95", "08z07", 10, 9, 15, 8, 7,
       "09 Oct 95  08:07:00", "10-09-9508:07"},
      {"leading blank, trailing blank", " 5-6 -98", " 1:2 ", 5, 6, 18, 1, 2,
       "06 May 98  01:02:00", "05-06-9801:02"},
      {"NUL ends a piece", std::string("1\0" "-2\0-97", 8), std::string("3\0:4\0", 5), 1, 2, 17, 3,
       4, "02 Jan 97  03:04:00", "01-02-9703:04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A filler of digits exposes a read past the field: minute 59 followed by 9 would be 599,
    // whose low 6 bits are 23.
    for (uint8_t filler : {uint8_t(' '), uint8_t('9')}) {  // bytes outside 8-20 are not read
      const MsgStamp stamp = parse_qwk_date(header_with(c.date, c.time, filler));
      EXPECT_EQ(stamp.month(), c.month);
      EXPECT_EQ(stamp.day(), c.day);
      EXPECT_EQ(stamp.year(), c.year);
      EXPECT_EQ(stamp.hours(), c.hours);
      EXPECT_EQ(stamp.minutes(), c.minutes);
      EXPECT_EQ(stamp.seconds2(), 0u);
      EXPECT_EQ(format_qwk_date(stamp), c.qwk_text);
      EXPECT_EQ(fts(stamp), c.fts_text);
    }
  }
}

TEST(QwkDates, FtsDateRepairsTheMonthInTheCallersStamp) {
  for (int month : {0, 13, 15}) {
    MsgStamp stamp;
    stamp.set_day(7);
    stamp.set_month(month);
    stamp.set_year(25);
    stamp.set_hours(4);
    stamp.set_minutes(5);
    stamp.set_seconds2(6);
    // Must be taken first, because format_fts_date sets the month to 1 in the stamp it is given.
    const std::string qwk_before = format_qwk_date(stamp);
    char text[20];
    char* result = format_fts_date(text, stamp);
    EXPECT_EQ(result, text);
    EXPECT_STREQ(text, "07 Jan 05  04:05:12") << month;
    EXPECT_EQ(stamp.month(), 1u);
    EXPECT_EQ(stamp.day(), 7u);
    EXPECT_EQ(stamp.year(), 25u);
    EXPECT_EQ(stamp.time, (4u << 11) | (5u << 5) | 6u);
    // The QWK text shows the unrepaired month with its own two digits.
    char shown[16];
    std::snprintf(shown, sizeof shown, "%02d-", month);
    EXPECT_EQ(qwk_before.substr(0, 3), shown);
  }
  MsgStamp december;
  december.set_month(12);
  fts(december);
  EXPECT_EQ(december.month(), 12u);
}

TEST(QwkDates, TextsKeepTheirLengthAtTheFieldLimits) {
  MsgStamp stamp;
  stamp.date = 0xFFFF;
  stamp.time = 0xFFFF;
  // Year field 127 stands for 2107 and prints as 07, so even with all bits set each number fills
  // just two digits.
  EXPECT_EQ(format_qwk_date(stamp), "15-31-0731:63");
  EXPECT_EQ(fts(stamp), "31 Jan 07  31:63:62");
}

TEST(MsgStamp, BitLayoutAndLowBits) {
  MsgStamp stamp;
  stamp.set_day(31);
  stamp.set_month(12);
  stamp.set_year(19);
  stamp.set_hours(23);
  stamp.set_minutes(59);
  stamp.set_seconds2(29);
  EXPECT_EQ(stamp.date, 0x279F);
  EXPECT_EQ(stamp.time, 0xBF7D);

  // Bit 5 of 45 would fall on the lowest month bit, which is clear in month 12, so a spill would
  // show below as month 13.
  stamp.set_day(45);      // 45 mod 32
  stamp.set_minutes(75);  // 75 mod 64
  stamp.set_year(-1);     // two's complement, 7 bits
  EXPECT_EQ(stamp.day(), 13u);
  EXPECT_EQ(stamp.minutes(), 11u);
  EXPECT_EQ(stamp.year(), 127u);
  EXPECT_EQ(stamp.month(), 12u);
  EXPECT_EQ(stamp.hours(), 23u);
  EXPECT_EQ(stamp.seconds2(), 29u);
}

TEST(ClockStamp, HalvesSecondsAndCountsYearsFrom1980) {
  std::tm tm{};
  tm.tm_year = 100;  // 2000
  // std::tm counts months from 0 and years from 1900, so 11 becomes 12 and 100 becomes 20.
  tm.tm_mon = 11;
  tm.tm_mday = 9;
  tm.tm_hour = 10;
  tm.tm_min = 15;
  tm.tm_sec = 59;
  MsgStamp stamp = stamp_from_tm(tm);
  EXPECT_EQ(stamp.year(), 20u);
  EXPECT_EQ(stamp.month(), 12u);
  EXPECT_EQ(stamp.day(), 9u);
  EXPECT_EQ(stamp.seconds2(), 29u);
  EXPECT_EQ(fts(stamp), "09 Dec 00  10:15:58");
  EXPECT_EQ(format_qwk_date(stamp), "12-09-0010:15");
}

TEST(ClockStamp, FallsBackToUtcThenZeros) {
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 0;
  local.tm_mday = 2;
  std::tm utc = local;
  // The days differ so that the result tells which of the two times was used.
  utc.tm_mday = 1;
  EXPECT_EQ(stamp_from_clock(&local, &utc), stamp_from_tm(local));
  EXPECT_EQ(stamp_from_clock(nullptr, &utc), stamp_from_tm(utc));
  EXPECT_EQ(stamp_from_clock(nullptr, nullptr), MsgStamp{});
}

TEST(ClockStamp, CurrentStampIsAPlausibleLocalTime) {
  const MsgStamp stamp = current_stamp();
  EXPECT_GE(stamp.year(), 44u);  // 2024 or later
  EXPECT_GE(stamp.month(), 1u);
  EXPECT_LE(stamp.month(), 12u);
  EXPECT_GE(stamp.day(), 1u);
  EXPECT_LE(stamp.hours(), 23u);
  EXPECT_LE(stamp.minutes(), 59u);
}

}  // namespace
}  // namespace tobrane
