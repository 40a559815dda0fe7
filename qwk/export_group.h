// One group of the export: under the area's lock, its messages are read
// afresh and the due ones selected; without it, their replies reach the
// reply file; under it again, the messages are marked, each only if it is
// still due. Nothing is synced under the lock. The order of the steps (below
// and in the README) keeps every reply through a kill or a power cut:
//
//   1. the journal names the group's messages and the reply file;
//   2. the replies are written in one write and synced;
//   3. the journal records that they are on the disk and marking begins;
//   4. each message is recorded in the journal, then marked; the area's
//      files are synced once the lock is let go;
//   5. the journal is cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/area_config.h"
#include "msgbase/msgapi.h"
#include "msgbase/session.h"
#include "qwk/console.h"
#include "qwk/reply_file.h"
#include "qwk/reply_text.h"

namespace tobrane {

enum class Outcome { go_on, fatal };

// What a run exported (wrapping from 65535 to 0, as the summary prints it)
// and the errors it met.
struct ExportTally {
  uint16_t exported = 0;
  int32_t errors = 0;
};

// How the scan of an area stands after a group.
struct AreaScan {
  // A message that may be due to go out was not exported (it could not be
  // read, or went out of the reply again): the area keeps its mark, so that
  // the next run scans it again.
  bool left_behind = false;
  // The area's lock could not be had, or a mark failed: the rest of the area
  // stays as it is for this run.
  bool ended = false;
};

class ExportGroup {
 public:
  // A group ends at the session's bounds of a group of appends.
  ExportGroup(const GroupBounds& bounds, std::FILE* err, ConsolePacer& pacer, ExportTally& tally)
      : bounds_(bounds), err_(err), pacer_(pacer), tally_(tally) {}

  // The group from message first (which looked due) on, at most to count;
  // *next is the message after it. Its console texts are written once the
  // lock is let go.
  Outcome run(const AreaEntry& entry, AreaHandle& area, ReplyFile& reply, uint32_t first, uint32_t count,
              uint64_t* next, AreaScan& scan);

 private:
  // A reply of the group: its message (open under the area's lock), where
  // its bytes lie in the group, and where its console texts end.
  struct Reply {
    MessagePtr message;
    uint32_t umsgid = 0;
    uint32_t number = 0;        // in the area
    std::size_t count_at = 0;   // where its count starts in the group's texts
    std::size_t at = 0;
    std::size_t size = 0;
    std::size_t text_end = 0;
  };

  void select(const AreaEntry& entry, AreaHandle& area, uint32_t number, AreaScan& scan);
  bool add_reply(const AreaEntry& entry, MessagePtr message, const MessageHeader& header, uint32_t number,
                 std::size_t count_at);
  Outcome write_to_disk(const AreaEntry& entry);
  void mark_all(AreaHandle& area);
  Outcome finish(AreaHandle& area, AreaScan& scan, uint64_t* next);
  void take_back(std::size_t from, AreaScan& scan, uint64_t* next);
  Outcome write_failed(std::size_t reply);
  std::size_t offset_of(std::size_t reply) const;
  void write_texts(std::size_t end);
  void error(const char* text);

  const GroupBounds& bounds_;
  std::FILE* err_;
  ConsolePacer& pacer_;
  ExportTally& tally_;
  ReplyFile* reply_ = nullptr;
  ReplyText text_;
  // The replies' bytes back to back, and the group's console texts.
  std::vector<Reply> replies_;
  std::vector<uint8_t> bytes_;
  std::string texts_;
  // After steps 1-3: the replies lie in the file from base_ on; written_ of
  // them reached it, the first marked_ were marked, and mark_result_ tells
  // how the marking ended.
  uint64_t base_ = 0;
  std::size_t written_ = 0;
  std::size_t marked_ = 0;
  int mark_result_ = MARK_DONE;
};

}  // namespace tobrane
