// Changes in place: a message's header and the high-water mark, each under
// the area's lock with the base header read afresh inside it.
//
//  4. A header change, a mark, reads under the lock the 238 bytes as stored
//     at that moment, adds its bits (every other bit and field stays as
//     stored, another program's change included), sets 0x20000 and the
//     message's UMSGID, writes the 238 bytes in place (when they differ) and
//     then the index record's hash (when the change gives another one). A
//     crash between them leaves only a stale hash; a failed change puts the
//     old bytes of both back.
//  5. The high-water mark is one dword of the base header, written in place;
//     a failed write puts the old one back.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "msgbase/area_files.h"
#include "msgbase/message_header.h"
#include "msgbase/numbering.h"
#include "msgbase/reader.h"

namespace tobrane::squish {

// What a change does to the header as stored: a mark adds bits to the
// stored attributes, provided they have every bit of must_have and none of
// must_lack.
struct HeaderChange {
  uint32_t add_bits = 0;
  uint32_t must_have = 0;
  uint32_t must_lack = 0;

  // Applies the change to the header as stored; false when the stored
  // attributes do not qualify and nothing is to be written.
  bool apply(MessageHeader& stored) const;
};

// The path of every header change. *applied tells whether the change
// applied; message takes the header as stored after the change.
Status change_header(AreaFiles& files, Reader& reader, MessageLocation& message, const HeaderChange& change,
                     bool* applied);

// The high-water mark as a message number of numbering, and its change.
Status read_high_water(AreaFiles& files, Numbering& numbering, uint32_t* number);
Status write_high_water(AreaFiles& files, Numbering& numbering, uint32_t number);

}  // namespace tobrane::squish
