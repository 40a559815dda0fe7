// Conversions between QWK date text, the clock, MsgStamp and the FTS-0001
// date text ("DD Mon YY  HH:MM:SS").
#pragma once

#include <ctime>
#include <string>

#include "common/msg_stamp.h"
#include "qwk/fields.h"

namespace tobrane {

// The date (MM-DD-YY, offset 8) and time (HH:MM, offset 16) of a header
// block, seconds 0. Years 00-79 are 2000-2079, 80-99 are 1980-1999.
MsgStamp parse_qwk_date(const QwkHeader& header);

// The local time of now, by default the current time (UTC when local time is
// not available; all zeros when neither is).
MsgStamp current_stamp(std::time_t now = std::time(nullptr));
// The stamp of a broken-down time.
MsgStamp stamp_from_tm(const std::tm& tm);
// The stamp current_stamp makes from the clock's local and UTC breakdowns,
// either of which may be missing (null).
MsgStamp stamp_from_clock(const std::tm* local, const std::tm* utc);

// Writes 19 characters and a NUL into text. A month of 0 or above 12 is
// repaired to 1 in the caller's stamp first.
char* format_fts_date(char (&text)[20], MsgStamp& stamp);

// MM-DD-YYHH:MM, 13 characters; nothing repaired.
std::string format_qwk_date(const MsgStamp& stamp);

}  // namespace tobrane
