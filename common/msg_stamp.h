// The packed date and time of the message base: a date word and a time word
// laid out as the MS-DOS file-system date and time.
//
//   date: bits 0-4 day, 5-8 month, 9-15 year - 1980
//   time: bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours
//
// A number stored into a field keeps only as many low bits as the field is
// wide (two's complement for negative numbers); nothing is range-checked.
#pragma once

#include <cstdint>

namespace tobrane {

struct MsgStamp {
  uint16_t date = 0;
  uint16_t time = 0;

  unsigned day() const { return date & 0x1Fu; }
  unsigned month() const { return (date >> 5) & 0x0Fu; }
  unsigned year() const { return (date >> 9) & 0x7Fu; }  // years since 1980
  unsigned seconds2() const { return time & 0x1Fu; }      // two-second units
  unsigned minutes() const { return (time >> 5) & 0x3Fu; }
  unsigned hours() const { return (time >> 11) & 0x1Fu; }

  void set_day(int v) { date = put(date, 0, 5, v); }
  void set_month(int v) { date = put(date, 5, 4, v); }
  void set_year(int v) { date = put(date, 9, 7, v); }
  void set_seconds2(int v) { time = put(time, 0, 5, v); }
  void set_minutes(int v) { time = put(time, 5, 6, v); }
  void set_hours(int v) { time = put(time, 11, 5, v); }

  friend bool operator==(const MsgStamp&, const MsgStamp&) = default;

 private:
  static uint16_t put(uint16_t word, unsigned shift, unsigned width, int value) {
    const unsigned mask = ((1u << width) - 1u) << shift;
    const unsigned bits = (static_cast<unsigned>(value) << shift) & mask;
    return static_cast<uint16_t>((word & ~mask) | bits);
  }
};

}  // namespace tobrane
