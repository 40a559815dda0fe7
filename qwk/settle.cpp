// Settling: what an interrupted run left in flight, read from its journal
// and made whole before anything else is added to the reply file.
#include "qwk/settle.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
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

Status area_error(StatusCode code, const std::string& what, const std::string& path) {
  return Status(code != StatusCode::ok ? code : StatusCode::io_error, what + " " + path);
}

// The CRC-32 of size bytes of the file at offset, or of fewer where it ends
// first (*got tells how many); *zeros when every one is 0.
Status checksum_at(File& file, uint64_t offset, std::size_t size, uint32_t* crc, std::size_t* got, bool* zeros) {
  std::array<uint8_t, REPLY_FIRST_BLOCK> block{};
  *got = 0;
  const Status status = file.read_at(offset, block.data(), std::min(size, block.size()), got);
  if (!status.ok()) return status;
  *crc = checksum(block.data(), *got);
  *zeros = std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*got), [](uint8_t b) { return b == 0; });
  return Status::success();
}

// Whether the reply file is provably the one the group went into, by what
// it holds: its first block, the block before the group's replies, and at
// base the group's first reply. Once the replies are on the disk, that
// reply is there whole, or the file ends at base (the export took them out
// again); before, base may hold only what a write of the group's leaves
// (part of a block, a block of zeros, its first reply) or what lay there
// when the record was written. A first block of zeros only,
// as a power cut may leave a new file's first page, is mended.
enum class Holder { the_group_s, another };
Status holder_of_group(File& file, const JournalTransaction& group, uint64_t size, Holder* holder) {
  *holder = Holder::another;
  const ReplyIdentity& reply = group.reply;
  if (size < group.base || size < REPLY_FIRST_BLOCK || group.base < REPLY_FIRST_BLOCK) return Status::success();
  std::array<uint8_t, REPLY_FIRST_BLOCK> first{};
  Status status = file.read_exact(0, first.data(), first.size());
  if (!status.ok()) return status;
  const bool mend = first == std::array<uint8_t, REPLY_FIRST_BLOCK>{};
  if (first != reply.first_block && !mend) return Status::success();
  if (group.base > REPLY_FIRST_BLOCK) {
    uint32_t crc = 0;
    std::size_t got = 0;
    bool zeros = false;
    status = checksum_at(file, group.base - REPLY_FIRST_BLOCK, REPLY_FIRST_BLOCK, &crc, &got, &zeros);
    if (!status.ok()) return status;
    if (crc != reply.before_base) return Status::success();
  } else if (checksum(reply.first_block.data(), REPLY_FIRST_BLOCK) != reply.before_base) {
    return Status::success();
  }
  uint32_t head = 0;
  std::size_t got = 0;
  bool zeros = false;
  status = checksum_at(file, group.base, REPLY_FIRST_BLOCK, &head, &got, &zeros);
  if (!status.ok()) return status;
  // A file that ends at base may be the group's with its replies taken out
  // again, and is taken as such: what is at stake then is a message going
  // out twice, where the other way round it would be lost.
  const bool whole_head = got == REPLY_FIRST_BLOCK && head == reply.head;
  const bool relied_on = group.marking && group.whole > 0;
  const bool group_s = got == 0 || whole_head ||
                       (!relied_on && (got < REPLY_FIRST_BLOCK || zeros ||
                                       (got == reply.stale_length && head == reply.stale)));
  if (!group_s) return Status::success();
  // Not synced here: keep_replies syncs the file before any mark, and a
  // mend lost until then is made again.
  if (mend && !(status = file.write_at(0, reply.first_block.data(), first.size())).ok()) return status;
  *holder = Holder::the_group_s;
  return Status::success();
}

// The areas of a group, each open under its lock (null when it cannot be
// had), and whether a mark was made in it since its last sync.
struct GroupAreas {
  std::vector<std::string> paths;
  std::vector<AreaPtr> areas;
  std::vector<bool> marked;

  AreaHandle* of(const JournalEntry& entry) {
    return entry.area < areas.size() ? areas[entry.area].get() : nullptr;
  }
  // The first area that could not be had, or none.
  const std::string* missing() const {
    for (std::size_t i = 0; i < areas.size(); ++i) {
      if (!areas[i]) return &paths[i];
    }
    return nullptr;
  }
  // The marks made reach the disk.
  Status sync() {
    for (std::size_t i = 0; i < areas.size(); ++i) {
      if (!marked[i]) continue;
      const StatusCode code = sync_area(*areas[i]);
      if (code != StatusCode::ok) return area_error(code, "cannot sync area", paths[i]);
      marked[i] = false;
    }
    return Status::success();
  }
};

// The group's messages found in their areas, under their locks: each one's
// message when it is there, and whether it is still due.
Status find_in_flight(GroupAreas& areas, std::vector<InFlight>& replies) {
  for (InFlight& r : replies) {
    AreaHandle* area = areas.of(r.entry);
    const uint32_t number = area != nullptr ? find_message(*area, r.entry.umsgid) : 0;
    if (number != 0) r.message = open_message(*area, OPEN_READ_WRITE, number);
    MessageHeader header;
    if (r.message && read_message(*r.message, &header, 0, 0, nullptr, 0, nullptr) < 0) {
      return area_error(StatusCode::io_error, "cannot read a message of area", areas.paths[r.entry.area]);
    }
    r.due = r.message && is_due(header.attr);
  }
  return Status::success();
}

// Reads each reply where the group puts it. Once the marking record is
// there, the replies it names as on the disk were synced before it, and
// each one the file reaches is whole; before it, none is taken as whole.
// Nothing behind a torn reply is whole. Returns where the group ends.
uint64_t read_in_flight(File& file, uint64_t size, const JournalTransaction& group, std::vector<InFlight>& replies) {
  uint64_t offset = group.base;
  bool torn = !group.marking;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    InFlight& r = replies[i];
    r.entry = group.entries[i];
    r.offset = offset;
    offset += r.entry.length;
    torn = torn || i >= group.whole;
    if (!torn && r.offset + r.entry.length <= size) {
      r.bytes.resize(r.entry.length);
      r.whole = file.read_exact(r.offset, r.bytes.data(), r.bytes.size()).ok();
    }
    torn = torn || !r.whole;
  }
  return offset;
}

// Marks the due messages of the kept replies in [from, to), each recorded
// by its place among the kept ones of the current record (the first at 0).
// Every kept one is recorded, marked now or before: it is ours. The journal
// first says which entries may be marked (the marking record, when it does
// not say so yet), and after the marks its records reach the disk before
// the areas' marks are made to.
Status mark_kept(ReplyJournal& journal, bool* marking, std::vector<InFlight>& replies, std::size_t from,
                 std::size_t to, GroupAreas& areas) {
  uint32_t kept = 0;
  bool any_due = false;
  for (std::size_t i = from; i < to; ++i) {
    if (!replies[i].keep) continue;
    ++kept;
    any_due = any_due || replies[i].due;
    // A kept reply's message found marked may owe its mark to a killed run
    // whose writes are not yet on the disk: its area is synced too.
    if (replies[i].message) areas.marked[replies[i].entry.area] = true;
  }
  if (!any_due) return areas.sync();
  Status status = *marking ? journal.open_marks(0, kept) : journal.begin_marking(kept, kept);
  if (!status.ok()) return status;
  *marking = true;
  uint32_t index = 0;
  for (std::size_t i = from; i < to; ++i) {
    InFlight& r = replies[i];
    if (!r.keep) continue;
    if (!(status = journal.record_mark(index++)).ok()) return status;
    if (!r.due) continue;
    const StatusCode code = mark_exported(*r.message);
    if (code != StatusCode::ok) return area_error(code, "cannot mark a message of area", areas.paths[r.entry.area]);
  }
  if (!(status = journal.open_marks(kept, kept)).ok()) return status;
  return areas.sync();
}

// The group in its own file: the replies before the first that leaves stay
// where they are and their messages are marked; the kept ones behind it move
// down, described by a new record first, so that a kill meanwhile leaves
// them torn, and so taken out, with their messages still due; then they are
// marked too. A reply whose message is marked already never moves: a reply
// in front of it that would leave stays (its message may go out twice).
Status keep_replies(ReplyFile& reply, JournalTransaction& group, std::vector<InFlight>& replies, uint64_t size,
                    uint64_t group_end, GroupAreas& areas) {
  for (std::size_t last = replies.size(); last-- > 0;) {
    if (!replies[last].keep || replies[last].due) continue;
    for (std::size_t i = 0; i < last; ++i) replies[i].keep = replies[i].keep || replies[i].whole;
    break;
  }
  File& file = reply.file();
  std::size_t first_gone = 0;
  while (first_gone < replies.size() && replies[first_gone].keep) ++first_gone;
  // The replies kept reach the disk before any mark: the export synced
  // them before its marking record, but a copy of the file (a restore, a
  // stick remounted) holds them anew, its bytes maybe not on the disk yet;
  // a mended first block goes with them.
  Status status = file.sync();
  if (status.ok()) status = mark_kept(reply.journal(), &group.marking, replies, 0, first_gone, areas);
  if (!status.ok()) return status;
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
    // Known by the block before its new place (a kept reply's last, or the
    // one before the group), its first reply, and what lies there now.
    moved.reply.before_base =
        first_gone == 0 ? group.reply.before_base
                        : checksum(replies[first_gone - 1].bytes.data() + replies[first_gone - 1].bytes.size() -
                                       REPLY_FIRST_BLOCK,
                                   REPLY_FIRST_BLOCK);
    moved.reply.head = checksum(tail.data(), REPLY_FIRST_BLOCK);
    std::size_t got = 0;
    bool zeros = false;
    status = checksum_at(file, end, REPLY_FIRST_BLOCK, &moved.reply.stale, &got, &zeros);
    moved.reply.stale_length = static_cast<uint32_t>(got);
    if (status.ok()) status = reply.journal().write_group(moved);
    if (status.ok()) status = file.write_at(end, tail.data(), tail.size());
    if (!status.ok()) return status;
    end += tail.size();
  }
  if (size > end && !(status = file.truncate(end)).ok()) return status;
  if (!(status = file.sync()).ok()) return status;
  bool marking = false;
  if (!tail.empty()) return mark_kept(reply.journal(), &marking, replies, first_gone, replies.size(), areas);
  return Status::success();
}

Status settle_group(Session& session, ReplyFile& reply, JournalTransaction& group, GroupAreas& areas) {
  // Without an area (gone, or kept locked by another program) nothing can
  // be marked in it: before marking began, every reply then leaves, its
  // message still due; after, the journal waits for the next run.
  for (const std::string& path : group.areas) {
    AreaPtr area = open_area(session, path.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    // Held until the marks are synced: what was decided under it stays true.
    if (area && lock_area(*area, LockKind::area_settling) != StatusCode::ok) close_area(area);
    areas.paths.push_back(path);
    areas.areas.push_back(std::move(area));
  }
  areas.marked.assign(areas.areas.size(), false);
  if (const std::string* missing = areas.missing(); missing != nullptr && group.marking) {
    return area_error(StatusCode::busy, "cannot open or lock area", *missing);
  }
  File& file = reply.file();
  uint64_t size = 0;
  Status status = file.size(&size);
  if (!status.ok()) return status;

  std::vector<InFlight> replies(group.entries.size());
  Holder holder = Holder::another;
  if (!(status = holder_of_group(file, group, size, &holder)).ok()) return status;
  const bool ours = holder == Holder::the_group_s;
  const uint64_t group_end = ours ? read_in_flight(file, size, group, replies) : 0;
  if (!ours) {
    for (std::size_t i = 0; i < replies.size(); ++i) replies[i].entry = group.entries[i];
  }
  if (!(status = find_in_flight(areas, replies)).ok()) return status;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    InFlight& r = replies[i];
    const bool ours_to_mark = r.due || ReplyJournal::maybe_marked_by_us(group, static_cast<uint32_t>(i));
    r.keep = ours ? r.whole && ours_to_mark : group.marking && i < group.whole;
  }
  if (ours) return keep_replies(reply, group, replies, size, group_end, areas);
  // The replies on the disk went with their file: every one is kept there.
  if (group.marking) return mark_kept(reply.journal(), &group.marking, replies, 0, replies.size(), areas);
  return Status::success();
}

}  // namespace

Status settle(Session& session, ReplyFile& reply) {
  ReplyJournal& journal = reply.journal();
  JournalTransaction group;
  bool found = false;
  Status status = journal.read(&group, &found);
  if (!status.ok()) return status;
  if (!found) return journal.clear();
  GroupAreas areas;
  status = settle_group(session, reply, group, areas);
  for (AreaPtr& area : areas.areas) {
    if (area) close_area(area);
  }
  return status.ok() ? journal.clear() : status;
}

}  // namespace tobrane
