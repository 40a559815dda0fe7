// Conversions between QWK date text, the clock, MsgStamp and FTS-0001 dates.
#include "qwk/dates.h"

#include <cstring>
#include <string_view>

namespace tobrane {
namespace {

constexpr char MONTH_NAMES[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A two-byte piece of the header read as a number; a NUL in it ends it early.
int qwk_piece(const QwkHeader& header, std::size_t offset) {
  const char scratch[3] = {static_cast<char>(header.block[offset]),
                           static_cast<char>(header.block[offset + 1]), '\0'};
  // Two characters give -9..99, so the narrowing is exact.
  const std::size_t length = scratch[0] == '\0' ? 0 : scratch[1] == '\0' ? 1 : 2;
  return static_cast<int>(parse_qwk_number(std::string_view(scratch, length)));
}

// A field of a date text as two digits; every caller's values are under 100.
void put_two_digits(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

MsgStamp parse_qwk_date(const QwkHeader& header) {
  const int month = qwk_piece(header, 8);
  const int day = qwk_piece(header, 11);
  const int year = qwk_piece(header, 14);
  const int hours = qwk_piece(header, 16);
  const int minutes = qwk_piece(header, 19);

  MsgStamp stamp;
  stamp.set_day(day);
  stamp.set_month(month);
  // Two-digit years 00-79 are 2000-2079; the year field starts at 1980, so
  // reading them as 19YY would store a negative year.
  stamp.set_year(year >= 0 && year < 80 ? year + 20 : year - 80);
  stamp.set_hours(hours);
  stamp.set_minutes(minutes);
  stamp.set_seconds2(0);
  return stamp;
}

MsgStamp stamp_from_tm(const std::tm& tm) {
  MsgStamp stamp;
  stamp.set_day(tm.tm_mday);
  stamp.set_month(tm.tm_mon + 1);
  stamp.set_year(tm.tm_year - 80);  // tm_year counts from 1900
  stamp.set_hours(tm.tm_hour);
  stamp.set_minutes(tm.tm_min);
  stamp.set_seconds2(tm.tm_sec / 2);
  return stamp;
}

MsgStamp stamp_from_clock(const std::tm* local, const std::tm* utc) {
  if (local) return stamp_from_tm(*local);
  if (utc) return stamp_from_tm(*utc);
  return MsgStamp{};
}

MsgStamp current_stamp(std::time_t now) {
  if (now == static_cast<std::time_t>(-1)) return MsgStamp{};
  std::tm local_tm{};
  std::tm utc_tm{};
  const std::tm* local = localtime_r(&now, &local_tm);
  // UTC is only needed when there is no local time.
  const std::tm* utc = local ? nullptr : gmtime_r(&now, &utc_tm);
  return stamp_from_clock(local, utc);
}

char* format_fts_date(char (&text)[20], MsgStamp& stamp) {
  // The month names only cover 1-12; the repair is kept in the caller's stamp
  // so that the stored date and its text agree.
  if (stamp.month() == 0 || stamp.month() > 12) stamp.set_month(1);
  // Every field fits two digits (at most 31, 63 and 62), so the text is
  // always 19 characters: "DD Mon YY  hh:mm:ss", made without a format
  // since the import makes one per message.
  const auto two = [&](std::size_t at, unsigned value) { put_two_digits(&text[at], value); };
  two(0, stamp.day());
  text[2] = ' ';
  std::memcpy(text + 3, MONTH_NAMES[stamp.month() - 1], 3);
  text[6] = ' ';
  two(7, (stamp.year() + 80) % 100);
  text[9] = ' ';
  text[10] = ' ';
  two(11, stamp.hours());
  text[13] = ':';
  two(14, stamp.minutes());
  text[16] = ':';
  two(17, stamp.seconds2() * 2u);
  text[19] = '\0';
  return text;
}

std::string format_qwk_date(const MsgStamp& stamp) {
  // "MM-DD-YYhh:mm", every field under 100 (at most 15, 31, 99, 31, 63),
  // made without a format since the export makes one per reply.
  std::string text(13, '-');
  const auto two = [&](std::size_t at, unsigned value) { put_two_digits(&text[at], value); };
  two(0, stamp.month());
  two(3, stamp.day());
  two(6, (stamp.year() + 80) % 100);
  two(8, stamp.hours());
  text[10] = ':';
  two(11, stamp.minutes());
  return text;
}

}  // namespace tobrane
