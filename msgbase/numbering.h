// The numbering an open area gives its caller: messages 1..count(), as the
// index stood when the area first needed it, plus the messages this process
// appended since. Another program's changes do not renumber an open area
// behind its caller's back: a change finds its message again by UMSGID when
// the numbering no longer matches the file's records.
//
// Memory stays the same at any size of area: only a window of the index (a
// few thousand records) is held, and another part is read when a number or
// UMSGID outside it is asked for. While the base stays as it was (the files'
// epoch), message n is record n - 1 + shift of the .sqi whatever part is
// read. When another program changed the base meanwhile, the numbering goes
// on from the messages of the window by UMSGID: the numbers after the window
// are the messages whose UMSGIDs follow its last one, the numbers before it
// those before its first one, so that a scan going forward never skips a
// message that is still there, nor meets one twice.
#pragma once

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "msgbase/area_files.h"

namespace tobrane::squish {

class Numbering {
 public:
  struct Entry {
    uint32_t ofs;
    uint32_t umsgid;
  };

  uint32_t count() const { return count_; }
  void set_count(uint32_t count) { count_ = count; }

  // Message number (1-based), its record read from the index unless the
  // window holds it, with the base header read afresh first so that the
  // frames named lie within the view. *entry is null when the index no
  // longer holds that record; it stays valid until the next call.
  Status find(AreaFiles& files, uint32_t number, const Entry** entry);
  // The highest number whose UMSGID is not above umsgid, 0 for none.
  Status last_at_or_below(AreaFiles& files, uint32_t umsgid, uint32_t* number);
  // The number of the message with umsgid, 0 for none.
  Status number_of(AreaFiles& files, uint32_t umsgid, uint32_t* number);

  // The epoch of files under which message n is record n of the .sqi, or 0
  // when that is not known.
  uint64_t matching_epoch(const AreaFiles& files) const {
    return loaded_ && positions_match_ && shift_ == 0 && epoch_ == files.epoch() ? epoch_ : 0;
  }

  // This process committed count records (12 bytes each) after the old
  // num_msg, under the epoch of files: they join the numbering. When the
  // numbering did not match the file before, or memory runs out, it is
  // read from the file again when next needed.
  void appended(const AreaFiles& files, uint32_t old_num_msg, const uint8_t* records, std::size_t count);

  // Frees the window but its last message, which keeps the numbers tied to
  // the file as a window read there would: what is asked for next is read
  // again.
  void release();

 private:
  // The base header read afresh; when another program changed the base since
  // the numbering was last read, numbers are tied to the file anew by the
  // UMSGIDs of the window, forward of it when forward is true.
  Status follow(AreaFiles& files, bool forward);
  // Reads the window from message number on.
  Status read_window(AreaFiles& files, uint32_t number);
  // The records the index holds that the view counts.
  Status file_records(AreaFiles& files, uint64_t* records);
  // How many of the file's first records have a UMSGID not above umsgid
  // (they rise along the index), by binary search, one read a step.
  Status records_up_to(AreaFiles& files, uint64_t records, uint32_t umsgid, uint64_t* count);
  uint32_t window_end() const { return first_ + static_cast<uint32_t>(window_.size()); }

  uint32_t count_ = 0;
  std::vector<Entry> window_;  // messages first_, first_ + 1, ...
  uint32_t first_ = 1;
  int64_t shift_ = 0;            // message n is record n - 1 + shift_
  bool loaded_ = false;          // the window and shift_ were read from the file
  bool positions_match_ = false;  // the view's num_msg was count_ when they were
  uint64_t epoch_ = 0;           // of the files when they were
};

}  // namespace tobrane::squish
