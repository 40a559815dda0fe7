// Settling: what an interrupted run left in flight, read from its journal
// and made whole before anything else is added to the reply file.
#include "qwk/settle.h"

#include <array>
#include <cstdint>
#include <vector>

#include "msgbase/session.h"
#include "qwk/due.h"

namespace tobrane {

namespace {

// One reply of the journal's group, as this run finds it.
struct InFlight {
  JournalEntry entry;
  uint64_t offset = 0;
  bool whole = false;
  std::vector<uint8_t> bytes;  // its bytes, when whole
  MessagePtr message;          // open under the area's lock; null when the message is gone
  bool due = false;            // still local, unsent and unscanned
  bool keep = false;
};

// Whether the reply file is provably the one the group went into: the same
// file, no shorter than where the group began, with the same first block.
// A first block of zeros only, as a power cut may leave a new file's first
// page, is mended. A group of the first form, which names no file, takes the
// file as it is.
enum class Holder { the_group_s, another, unknown };
Holder holder_of_group(File& file, const JournalGroup& group, uint64_t size) {
  if (!group.reply) return Holder::the_group_s;
  FileId id;
  std::array<uint8_t, REPLY_FIRST_BLOCK> first{};
  if (!file.id(&id).ok()) return Holder::unknown;
  if (size < group.base || size < first.size() || id != group.reply->file) return Holder::another;
  if (!file.read_exact(0, first.data(), first.size()).ok()) return Holder::unknown;
  if (first == group.reply->first_block) return Holder::the_group_s;
  if (first != std::array<uint8_t, REPLY_FIRST_BLOCK>{}) return Holder::another;
  const bool mended = file.write_at(0, group.reply->first_block.data(), first.size()).ok() && file.sync().ok();
  return mended ? Holder::the_group_s : Holder::unknown;
}

// The group's messages found in their area, under its lock: each one's
// message when it is there, and whether it is still due.
bool find_in_flight(AreaHandle* area, std::vector<InFlight>& replies) {
  for (InFlight& r : replies) {
    const uint32_t number = area != nullptr ? find_message(*area, r.entry.umsgid) : 0;
    if (number != 0) r.message = open_message(*area, OPEN_READ_WRITE, number);
    MessageHeader header;
    if (r.message && read_message(*r.message, &header, 0, 0, nullptr, 0, nullptr) < 0) return false;
    r.due = r.message && is_due(header.attr);
  }
  return true;
}

// Reads each reply where the group puts it; a reply is whole when all its
// bytes are there with their CRC, and nothing behind a torn one is whole.
// Returns where the group ends.
uint64_t read_in_flight(File& file, uint64_t size, const JournalGroup& group, std::vector<InFlight>& replies) {
  uint64_t offset = group.base;
  bool torn = false;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    InFlight& r = replies[i];
    r.entry = group.entries[i];
    r.offset = offset;
    offset += r.entry.length;
    if (!torn && r.offset + r.entry.length <= size) {
      r.bytes.resize(r.entry.length);
      r.whole = file.read_exact(r.offset, r.bytes.data(), r.bytes.size()).ok() &&
                crc32(r.bytes.data(), r.bytes.size()) == r.entry.crc;
    }
    torn = torn || !r.whole;
  }
  return offset;
}

// The kept replies, back to back from the first one that leaves, and the
// file cut behind them; on the disk when this returns.
bool keep_replies(ReplyFile& reply, JournalGroup& group, std::vector<InFlight>& replies, uint64_t size,
                  uint64_t group_end, bool* moved) {
  File& file = reply.file();
  std::size_t first_gone = 0;
  while (first_gone < replies.size() && replies[first_gone].keep) ++first_gone;
  uint64_t end = first_gone < replies.size() ? replies[first_gone].offset : group_end;
  std::vector<uint8_t> tail;
  for (std::size_t i = first_gone; i < replies.size(); ++i) {
    if (replies[i].keep) tail.insert(tail.end(), replies[i].bytes.begin(), replies[i].bytes.end());
  }
  if (!tail.empty()) {
    // Before marking began only: a reply that moves is described where it
    // goes before it moves, so that a kill meanwhile leaves it torn, and so
    // taken out, with its message still due.
    JournalGroup kept;
    kept.area_path = group.area_path;
    kept.base = group.base;
    kept.reply = group.reply;
    for (const InFlight& r : replies) {
      if (r.keep) kept.entries.push_back(r.entry);
    }
    if (!reply.journal().write_group(kept).ok() || !file.write_at(end, tail.data(), tail.size()).ok()) return false;
    group.marking = false;
    *moved = true;
    end += tail.size();
  }
  if (size > end && !reply.cut_to(end)) return false;
  return file.sync().ok();
}

}  // namespace

bool settle(Session& session, ReplyFile& reply) {
  ReplyJournal& journal = reply.journal();
  JournalGroup group;
  bool found = false;
  if (!journal.read(&group, &found).ok()) return false;
  if (!found) return journal.clear().ok();

  // Without its area (gone, or kept locked by another program) nothing can
  // be marked: before marking began, every reply then leaves, its message
  // still due; after, the journal waits for the next run.
  AreaPtr area = open_area(session, group.area_path.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  if (area && lock_area(*area) != LOCK_HELD) close_area(area);
  if (!area && group.marking) return false;
  File& file = reply.file();
  uint64_t size = 0;
  if (!file.size(&size).ok()) return false;

  std::vector<InFlight> replies(group.entries.size());
  const Holder holder = holder_of_group(file, group, size);
  if (holder == Holder::unknown) return false;
  const bool ours = holder == Holder::the_group_s;
  const uint64_t group_end = ours ? read_in_flight(file, size, group, replies) : 0;
  if (!ours) {
    for (std::size_t i = 0; i < replies.size(); ++i) replies[i].entry = group.entries[i];
  }
  if (!find_in_flight(area.get(), replies)) return false;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    InFlight& r = replies[i];
    const bool ours_to_mark = r.due || ReplyJournal::maybe_marked_by_us(group, static_cast<uint32_t>(i));
    r.keep = ours ? r.whole && ours_to_mark : group.marking;
  }
  bool moved = false;
  if (ours && !keep_replies(reply, group, replies, size, group_end, &moved)) return false;

  // Each mark recorded before it is made, by its place in the current record.
  bool marks = false;
  uint32_t index = 0;
  for (InFlight& r : replies) {
    const uint32_t at = ours && moved ? index : static_cast<uint32_t>(&r - replies.data());
    if (r.keep) ++index;
    if (!r.keep || !r.due) continue;
    if (!marks && !group.marking && !journal.begin_marking().ok()) return false;
    marks = true;
    if (!journal.record_mark(at).ok() || mark_exported(*r.message) != MARK_DONE) {
      return false;
    }
  }
  if (marks && sync_area(*area) != 0) return false;
  for (InFlight& r : replies) close_message(r.message);
  if (area) close_area(area);
  return journal.clear().ok();
}


}  // namespace tobrane
