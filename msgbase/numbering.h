// The numbering an open area gives its caller: messages 1..count(), as the
// index stood when the area first needed it, plus the messages this process
// appended since. Another program's changes do not renumber an open area
// behind its caller's back: a change finds its message again by UMSGID when
// the numbering no longer matches the file's records.
#pragma once

#include <cstdint>
#include <vector>

#include "msgbase/area_files.h"
#include "msgbase/status.h"

namespace tobrane::squish {

class Numbering {
 public:
  struct Entry {
    uint32_t ofs;
    uint32_t umsgid;
  };

  uint32_t count() const { return count_; }
  void set_count(uint32_t count) { count_ = count; }

  // Reads the index for records 1..count(), as the file holds them now, with
  // the base header read afresh so that the frames they name lie within the
  // view. Nothing is read while the cache is loaded.
  Status load(AreaFiles& files);
  bool loaded() const { return loaded_; }
  // Message number (1-based) as loaded; REQUIRES: load() succeeded.
  // nullptr when the index no longer held that record.
  const Entry* find(uint32_t number) const;
  // The highest number whose UMSGID is not above umsgid, 0 for none.
  uint32_t last_at_or_below(uint32_t umsgid) const;
  // The number of the message with umsgid as loaded, 0 for none.
  uint32_t number_of(uint32_t umsgid) const;

  // The epoch of files under which message n is record n of the .sqi, or 0
  // when that is not known.
  uint64_t matching_epoch(const AreaFiles& files) const { return loaded_ && epoch_ == files.epoch() ? epoch_ : 0; }

  // This process committed count records (12 bytes each) after the old
  // num_msg, under the epoch of files: they join the numbering. When the
  // numbering did not match the file before, or memory runs out, it is
  // read from the file again when next needed.
  void appended(const AreaFiles& files, uint32_t old_num_msg, const uint8_t* records, std::size_t count);

 private:
  uint32_t count_ = 0;
  std::vector<Entry> cache_;
  bool loaded_ = false;
  uint64_t epoch_ = 0;  // of the files when record n was message n; 0 = never
};

}  // namespace tobrane::squish
