// Settling: what an interrupted run left in flight, read from its journal
// and made whole before anything else is added to the reply file.
#include "qwk/settle.h"

#include <algorithm>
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
Holder holder_of_group(File& file, const JournalTransaction& group, uint64_t size) {
  if (!group.reply) return Holder::the_group_s;
  FileId id;
  std::array<uint8_t, REPLY_FIRST_BLOCK> first{};
  if (!file.id(&id).ok()) return Holder::unknown;
  if (size < group.base || size < first.size() || id != group.reply->file) return Holder::another;
  if (!file.read_exact(0, first.data(), first.size()).ok()) return Holder::unknown;
  if (first == group.reply->first_block) return Holder::the_group_s;
  if (first != std::array<uint8_t, REPLY_FIRST_BLOCK>{}) return Holder::another;
  // Not synced here: the file is synced before any mark, and a mend lost
  // is made again.
  const bool mended = file.write_at(0, group.reply->first_block.data(), first.size()).ok();
  return mended ? Holder::the_group_s : Holder::unknown;
}

// The areas of a group, each open under its lock (null when it cannot be
// had), and whether a mark was made in it since its last sync.
struct GroupAreas {
  std::vector<AreaPtr> areas;
  std::vector<bool> marked;

  AreaHandle* of(const JournalEntry& entry) {
    return entry.area < areas.size() ? areas[entry.area].get() : nullptr;
  }
  bool all_open() const {
    return std::all_of(areas.begin(), areas.end(), [](const AreaPtr& area) { return static_cast<bool>(area); });
  }
  // The marks made reach the disk.
  bool sync() {
    for (std::size_t i = 0; i < areas.size(); ++i) {
      if (marked[i] && sync_area(*areas[i]) != StatusCode::ok) return false;
      marked[i] = false;
    }
    return true;
  }
};

// The group's messages found in their areas, under their locks: each one's
// message when it is there, and whether it is still due.
bool find_in_flight(GroupAreas& areas, std::vector<InFlight>& replies) {
  for (InFlight& r : replies) {
    AreaHandle* area = areas.of(r.entry);
    const uint32_t number = area != nullptr ? find_message(*area, r.entry.umsgid) : 0;
    if (number != 0) r.message = open_message(*area, OPEN_READ_WRITE, number);
    MessageHeader header;
    if (r.message && read_message(*r.message, &header, 0, 0, nullptr, 0, nullptr) < 0) return false;
    r.due = r.message && is_due(header.attr);
  }
  return true;
}

// Reads each reply where the group puts it. Once the marking record is
// there, the replies were on the disk before it, and each one the file
// reaches is whole; before it, none is taken as whole. A record of the first
// form tells a whole reply by its CRC-32. Nothing behind a torn reply is
// whole. Returns where the group ends.
uint64_t read_in_flight(File& file, uint64_t size, const JournalTransaction& group, std::vector<InFlight>& replies) {
  uint64_t offset = group.base;
  bool torn = !group.marking && group.reply;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    InFlight& r = replies[i];
    r.entry = group.entries[i];
    r.offset = offset;
    offset += r.entry.length;
    if (!torn && r.offset + r.entry.length <= size) {
      r.bytes.resize(r.entry.length);
      r.whole = file.read_exact(r.offset, r.bytes.data(), r.bytes.size()).ok() &&
                (group.reply || checksum(r.bytes.data(), r.bytes.size()) == r.entry.crc);
    }
    torn = torn || !r.whole;
  }
  return offset;
}

// Marks the due messages of the kept replies in [from, to), each recorded
// by its place among the kept ones of the current record (the first at
// first_index); marking begins first when the record does not say so yet.
// The areas note where a mark was made.
bool mark_kept(ReplyJournal& journal, bool* marking, std::vector<InFlight>& replies, std::size_t from,
               std::size_t to, GroupAreas& areas) {
  uint32_t index = 0;
  for (std::size_t i = from; i < to; ++i) {
    InFlight& r = replies[i];
    if (!r.keep) continue;
    const uint32_t at = index++;
    if (!r.due) continue;
    if (!*marking && !journal.begin_marking().ok()) return false;
    *marking = true;
    areas.marked[r.entry.area] = true;
    if (!journal.record_mark(at).ok() || mark_exported(*r.message) != StatusCode::ok) return false;
  }
  return true;
}

// The group in its own file: the replies before the first that leaves stay
// where they are and their messages are marked; the kept ones behind it move
// down, described by a new record first, so that a kill meanwhile leaves
// them torn, and so taken out, with their messages still due; then they are
// marked too. A reply whose message is marked already never moves: a reply
// in front of it that would leave stays (its message may go out twice).
bool keep_replies(ReplyFile& reply, JournalTransaction& group, std::vector<InFlight>& replies, uint64_t size,
                  uint64_t group_end, GroupAreas& areas) {
  for (std::size_t last = replies.size(); last-- > 0;) {
    if (!replies[last].keep || replies[last].due) continue;
    for (std::size_t i = 0; i < last; ++i) replies[i].keep = replies[i].keep || replies[i].whole;
    break;
  }
  File& file = reply.file();
  std::size_t first_gone = 0;
  while (first_gone < replies.size() && replies[first_gone].keep) ++first_gone;
  if (!file.sync().ok() || !mark_kept(reply.journal(), &group.marking, replies, 0, first_gone, areas)) return false;
  uint64_t end = first_gone < replies.size() ? replies[first_gone].offset : group_end;
  JournalTransaction moved;
  std::vector<uint8_t> tail;
  for (std::size_t i = first_gone; i < replies.size(); ++i) {
    if (!replies[i].keep) continue;
    moved.entries.push_back(replies[i].entry);
    tail.insert(tail.end(), replies[i].bytes.begin(), replies[i].bytes.end());
  }
  if (!tail.empty()) {
    moved.areas = group.areas;
    moved.base = end;
    moved.reply = group.reply;
    if (!areas.sync() || !reply.journal().write_group(moved).ok() ||
        !file.write_at(end, tail.data(), tail.size()).ok()) {
      return false;
    }
    end += tail.size();
  }
  if (size > end && !reply.cut_to(end).ok()) return false;
  if (!file.sync().ok()) return false;
  bool marking = false;
  if (!tail.empty() && !mark_kept(reply.journal(), &marking, replies, first_gone, replies.size(), areas)) {
    return false;
  }
  return areas.sync();
}

}  // namespace

bool settle(Session& session, ReplyFile& reply) {
  ReplyJournal& journal = reply.journal();
  JournalTransaction group;
  bool found = false;
  if (!journal.read(&group, &found).ok()) return false;
  if (!found) return journal.clear().ok();

  // Without an area (gone, or kept locked by another program) nothing can
  // be marked in it: before marking began, every reply then leaves, its
  // message still due; after, the journal waits for the next run.
  GroupAreas areas;
  for (const std::string& path : group.areas) {
    AreaPtr area = open_area(session, path.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    if (area && lock_area(*area) != StatusCode::ok) close_area(area);
    areas.areas.push_back(std::move(area));
  }
  areas.marked.assign(areas.areas.size(), false);
  if (!areas.all_open() && group.marking) return false;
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
  if (!find_in_flight(areas, replies)) return false;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    InFlight& r = replies[i];
    const bool ours_to_mark = r.due || ReplyJournal::maybe_marked_by_us(group, static_cast<uint32_t>(i));
    r.keep = ours ? r.whole && ours_to_mark : group.marking;
  }
  if (ours) {
    if (!keep_replies(reply, group, replies, size, group_end, areas)) return false;
  } else if (group.marking) {
    // The replies went with their file: every one is kept there.
    if (!mark_kept(journal, &group.marking, replies, 0, replies.size(), areas) || !areas.sync()) return false;
  }
  for (InFlight& r : replies) close_message(r.message);
  for (AreaPtr& area : areas.areas) {
    if (area) close_area(area);
  }
  return journal.clear().ok();
}


}  // namespace tobrane
