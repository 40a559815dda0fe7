/*
 * Keeps one transaction of replies as a run of records appended to a file: a group record, then
 * further areas and entries, then the marking record with the marks behind it. read() parses in
 * that same order, so an area or entry record written after marking began would not be taken up.
 * Records behind the group carry a CRC that includes the group's own, held in group_crc_, so
 * write_group() or a successful read() must come before they are added. end_ is where the next
 * record goes, and tail_clean_ says whether the file is known to end there.
 */
#include "qwk/reply_journal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <zlib.h>

#include "common/little_endian.h"

namespace tobrane {

namespace {

constexpr uint8_t GROUP_MAGIC[4] = {'T', 'B', 'J', '3'};
// The 16 bytes are the four 32-bit fields behind the first block; put_identity() and
// get_identity() must agree on their order and on this size.
constexpr std::size_t IDENTITY_SIZE = REPLY_FIRST_BLOCK + 16;
constexpr uint8_t MARKING_MAGIC[4] = {'T', 'B', 'J', 'B'};
constexpr uint8_t OPEN_MAGIC[4] = {'T', 'B', 'J', 'O'};
constexpr std::size_t RANGE_SIZE = 16;  // a marking or open record
constexpr uint8_t MARK_MAGIC[4] = {'T', 'B', 'J', 'K'};
constexpr uint8_t TAKEN_MAGIC[4] = {'T', 'B', 'J', 'T'};
constexpr std::size_t MARK_SIZE = 12;
// The umsgid and the length. An entry's area is not stored with it: parse_entries() takes it from
// the area record read last.
constexpr std::size_t ENTRY_SIZE = 8;
constexpr uint8_t MORE_MAGIC[4] = {'T', 'B', 'J', 'E'};
constexpr uint8_t AREA_MAGIC[4] = {'T', 'B', 'J', 'A'};
// A group holds at most a few hundred entries; anything far beyond is no
// record of ours.
constexpr uint32_t MAX_BODY = 16 * 1024 * 1024;

// The low half goes first: 0x100000002 is stored as the words 2 and 1.
void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t get_u64(const uint8_t* p) { return get_u32(p) | uint64_t{get_u32(p + 4)} << 32; }

// The CRC-32 of a record that follows a group record (size bytes, its CRC
// not counted) and of the group record's CRC, which ties it to that group.
uint32_t tied_crc(const uint8_t* record, std::size_t size, uint32_t group_crc) {
  uint8_t tie[4];
  put_u32(tie, group_crc);
  // The second call continues from the first one's result, so this is the CRC of the record with
  // the group's CRC appended, though those four bytes are not stored again.
  uLong crc = ::crc32_z(0, record, size);
  return static_cast<uint32_t>(::crc32_z(crc, tie, sizeof tie));
}

// A record of fixed size that follows a group record: its magic, its
// payload, then its tied CRC.
template <std::size_t PAYLOAD>
std::array<uint8_t, 8 + PAYLOAD> tied_record(const uint8_t (&magic)[4], const uint8_t* payload, uint32_t group_crc) {
  // The 8 bytes are the magic and the CRC around the payload. RANGE_SIZE (8 + 8) and MARK_SIZE (8
  // + 4) must match this, or the callers' return types do not compile.
  std::array<uint8_t, 8 + PAYLOAD> record;
  std::memcpy(record.data(), magic, 4);
  std::memcpy(record.data() + 4, payload, PAYLOAD);
  put_u32(record.data() + 4 + PAYLOAD, tied_crc(record.data(), 4 + PAYLOAD, group_crc));
  return record;
}

std::array<uint8_t, RANGE_SIZE> range_record(const uint8_t (&magic)[4], uint32_t first, uint32_t second,
                                             uint32_t group_crc) {
  uint8_t payload[8];
  put_u32(payload, first);
  put_u32(payload + 4, second);
  return tied_record<8>(magic, payload, group_crc);
}

// A record of one entry index (a mark, or where the replies taken out begin).
std::array<uint8_t, MARK_SIZE> index_record(const uint8_t (&magic)[4], uint32_t group_crc, uint32_t index) {
  uint8_t payload[4];
  put_u32(payload, index);
  return tied_record<4>(magic, payload, group_crc);
}

// Whether a fixed-size record of magic, whole and tied to the group, lies at at.
bool is_record(const std::vector<uint8_t>& bytes, std::size_t at, const uint8_t (&magic)[4], std::size_t size,
               uint32_t group_crc) {
  const uint8_t* p = bytes.data() + at;
  // The size is tested first, so neither the magic nor the CRC is read past the end. The
  // subtraction needs at to be no greater than bytes.size().
  return bytes.size() - at >= size && std::memcmp(p, magic, 4) == 0 &&
         tied_crc(p, size - 4, group_crc) == get_u32(p + size - 4);
}

// The marking record and the mark and open records behind a group record,
// from at.
void parse_marking(const std::vector<uint8_t>& bytes, std::size_t* at, uint32_t group_crc, JournalTransaction* group) {
  const auto count = static_cast<uint32_t>(group->entries.size());
  if (!is_record(bytes, *at, MARKING_MAGIC, RANGE_SIZE, group_crc)) return;
  const uint32_t whole = get_u32(bytes.data() + *at + 4);
  const uint32_t open_to = get_u32(bytes.data() + *at + 8);
  // Returning before *at moves leaves the record outside the group: read() then sets end_ in front
  // of it and the tail counts as torn.
  if (whole > count || open_to > count) return;
  group->marking = true;
  group->whole = whole;
  // The marking record holds no start of its range, since marking begins with the first entry;
  // only an open record can name another start.
  group->open_from = 0;
  group->open_to = open_to;
  *at += RANGE_SIZE;
  for (;;) {
    if (is_record(bytes, *at, MARK_MAGIC, MARK_SIZE, group_crc)) {
      const uint32_t index = get_u32(bytes.data() + *at + 4);
      if (index >= count) return;
      group->marks.push_back(index);
      // Only a mark within the range open at this point counts; marks of ranges opened earlier are
      // kept in marks alone.
      group->open_marked = group->open_marked || (index >= group->open_from && index < group->open_to);
      *at += MARK_SIZE;
    } else if (is_record(bytes, *at, TAKEN_MAGIC, MARK_SIZE, group_crc)) {
      // Taking back can only lower the number: with whole at 5, records of 3 and then 4 leave it
      // at 3.
      group->whole = std::min(group->whole, get_u32(bytes.data() + *at + 4));
      *at += MARK_SIZE;
    } else if (is_record(bytes, *at, OPEN_MAGIC, RANGE_SIZE, group_crc)) {
      const uint32_t from = get_u32(bytes.data() + *at + 4);
      const uint32_t to = get_u32(bytes.data() + *at + 8);
      if (from > to || to > count) return;
      group->open_from = from;
      group->open_to = to;
      // A new range starts without a recorded mark, whatever the range before it had.
      group->open_marked = false;
      *at += RANGE_SIZE;
    } else {
      return;
    }
  }
}

void put_entries(uint8_t* p, const JournalEntry* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, p += ENTRY_SIZE) {
    put_u32(p, entries[i].umsgid);
    put_u32(p + 4, entries[i].length);
  }
}

// count entries from p, appended to the group's, of its last area.
void parse_entries(const uint8_t* p, uint32_t count, JournalTransaction* group) {
  // The group must have an area by now: parse_group() sets the first one before it gets here, and
  // parse_area() adds the later ones.
  const uint32_t area = static_cast<uint32_t>(group->areas.size() - 1);
  for (uint32_t i = 0; i < count; ++i, p += ENTRY_SIZE) group->entries.push_back(JournalEntry{get_u32(p), get_u32(p + 4), area});
}

// A record naming the area of the entries behind it.
std::vector<uint8_t> area_record(const std::string& path, uint32_t group_crc) {
  // The length field has 16 bits, so a longer path is cut to 65535 bytes rather than having its
  // length wrap.
  const std::size_t length = std::min<std::size_t>(path.size(), 0xFFFF);
  std::vector<uint8_t> record(10 + length);
  std::memcpy(record.data(), AREA_MAGIC, 4);
  put_u16(record.data() + 4, static_cast<uint16_t>(length));
  std::memcpy(record.data() + 6, path.data(), length);
  put_u32(record.data() + 6 + length, tied_crc(record.data(), 6 + length, group_crc));
  return record;
}

// A record of more entries of the current area.
std::vector<uint8_t> more_record(const JournalEntry* entries, std::size_t count, uint32_t group_crc) {
  std::vector<uint8_t> record(12 + count * ENTRY_SIZE);
  std::memcpy(record.data(), MORE_MAGIC, 4);
  put_u32(record.data() + 4, static_cast<uint32_t>(count));
  put_entries(record.data() + 8, entries, count);
  put_u32(record.data() + record.size() - 4, tied_crc(record.data(), record.size() - 4, group_crc));
  return record;
}

void put_identity(uint8_t* p, const ReplyIdentity& reply) {
  std::memcpy(p, reply.first_block.data(), REPLY_FIRST_BLOCK);
  p += REPLY_FIRST_BLOCK;
  put_u32(p, reply.before_base);
  put_u32(p + 4, reply.head);
  put_u32(p + 8, reply.stale);
  put_u32(p + 12, reply.stale_length);
}

ReplyIdentity get_identity(const uint8_t* p) {
  ReplyIdentity reply;
  std::memcpy(reply.first_block.data(), p, REPLY_FIRST_BLOCK);
  p += REPLY_FIRST_BLOCK;
  reply.before_base = get_u32(p);
  reply.head = get_u32(p + 4);
  reply.stale = get_u32(p + 8);
  reply.stale_length = get_u32(p + 12);
  return reply;
}

// The group record at the start of bytes, when it is whole; *size its length.
bool parse_group(const uint8_t* bytes, std::size_t available, JournalTransaction* group, uint32_t* crc, std::size_t* size) {
  if (available < 12 || std::memcmp(bytes, GROUP_MAGIC, 4) != 0) return false;
  const uint32_t body = get_u32(bytes + 4);
  const std::size_t least = 8 + IDENTITY_SIZE + 2 + 4;
  // The lower bound covers the fields that are always there, so they can be read below without
  // further checks. available is at least 12 here, so the subtraction cannot wrap.
  if (body > MAX_BODY || body < least || available - 12 < body) return false;
  const uint32_t stored = get_u32(bytes + 8 + body);
  if (checksum(bytes, 8 + body) != stored) return false;
  const uint8_t* p = bytes + 8;
  const uint8_t* end = p + body;
  group->base = get_u64(p);
  p += 8;
  group->reply = get_identity(p);
  p += IDENTITY_SIZE;
  const uint16_t path_length = get_u16(p);
  p += 2;
  // The 4 is the entry count behind the path, which must lie within the body too.
  if (static_cast<std::size_t>(end - p) < path_length + 4u) return false;
  group->areas.assign(1, std::string(reinterpret_cast<const char*>(p), path_length));
  p += path_length;
  const uint32_t count = get_u32(p);
  p += 4;
  // The entries must fill the rest of the body exactly. The product is taken in 64 bits, as a
  // large count times 8 would wrap in 32.
  if (static_cast<std::size_t>(end - p) != uint64_t{count} * ENTRY_SIZE) return false;
  group->entries.clear();
  parse_entries(p, count, group);
  *crc = stored;
  *size = 12 + body;
  return true;
}

// An area record at *at, when it is whole: its area joins the group's.
bool parse_area(const std::vector<uint8_t>& bytes, std::size_t* at, uint32_t group_crc, JournalTransaction* group) {
  const uint8_t* p = bytes.data() + *at;
  const std::size_t left = bytes.size() - *at;
  if (left < 10) return false;
  const std::size_t length = get_u16(p + 4);
  // The length is checked against what is left before the CRC is computed over it. The 10 bytes
  // are the magic, the length field and the CRC.
  if (left - 10 < length || tied_crc(p, 6 + length, group_crc) != get_u32(p + 6 + length)) return false;
  group->areas.emplace_back(reinterpret_cast<const char*>(p + 6), length);
  *at += 10 + length;
  return true;
}

// The records of more entries and areas behind a group record, from at.
void parse_more(const std::vector<uint8_t>& bytes, std::size_t* at, uint32_t group_crc, JournalTransaction* group) {
  for (;;) {
    if (bytes.size() - *at >= 4 && std::memcmp(bytes.data() + *at, AREA_MAGIC, 4) == 0) {
      if (!parse_area(bytes, at, group_crc, group)) return;
      continue;
    }
    if (bytes.size() - *at < 12 || std::memcmp(bytes.data() + *at, MORE_MAGIC, 4) != 0) return;
    const uint8_t* p = bytes.data() + *at;
    const uint32_t count = get_u32(p + 4);
    const std::size_t left = bytes.size() - *at - 12;
    // Dividing what is left, rather than multiplying the count, keeps a huge count from
    // overflowing.
    if (count > left / ENTRY_SIZE) return;
    const std::size_t record = 12 + std::size_t{count} * ENTRY_SIZE;
    if (tied_crc(p, record - 4, group_crc) != get_u32(p + record - 4)) return;
    parse_entries(p + 8, count, group);
    *at += record;
  }
}

}  // namespace

uint32_t checksum(const uint8_t* data, std::size_t size) {
  return static_cast<uint32_t>(::crc32_z(0, data, size));
}

Status ReplyJournal::open(const std::string& path, FileEnv* env) {
  path_ = path;
  end_ = 0;
  // Nothing is known of the contents until read() has looked, so a write or clear() before that
  // truncates first, and close_and_remove() leaves the file in place.
  tail_clean_ = false;
  return File::open(path, File::Mode::create_or_open_no_follow, &file_, nullptr, env);
}

Status ReplyJournal::read(JournalTransaction* group, bool* found) {
  *found = false;
  uint64_t size = 0;
  Status status = file_.size(&size);
  if (!status.ok()) return status;
  if (size > 4 * uint64_t{MAX_BODY}) size = 4 * uint64_t{MAX_BODY};
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  if (size > 0) status = file_.read_exact(0, bytes.data(), bytes.size());
  if (!status.ok()) return status;
  std::size_t at = 0;
  end_ = 0;
  for (;;) {
    // Each group is parsed into a fresh object and replaces the one before it, so the last whole
    // group in the file is the one the caller gets.
    JournalTransaction next;
    uint32_t crc = 0;
    std::size_t record = 0;
    if (!parse_group(bytes.data() + at, bytes.size() - at, &next, &crc, &record)) break;
    at += record;
    parse_more(bytes, &at, crc, &next);
    parse_marking(bytes, &at, crc, &next);
    *group = std::move(next);
    *found = true;
    group_crc_ = crc;
    end_ = at;
  }
  // Bytes behind the last record that parsed are a torn or foreign tail. With no group found end_
  // is 0, so only an empty file is clean.
  tail_clean_ = end_ == bytes.size();
  if (*found) {
    group->ends_clean = tail_clean_;
    note_areas(*group);
  }
  return Status::success();
}

// Finds where each run of entries of one area begins. Entries of areas 0, 0, 0, 1, 1 give the
// starts 0 and 3 and a count of 5.
void ReplyJournal::note_areas(const JournalTransaction& group) {
  area_starts_.clear();
  for (uint32_t i = 0; i < group.entries.size(); ++i) {
    if (i == 0 || group.entries[i].area != group.entries[i - 1].area) area_starts_.push_back(i);
  }
  entry_count_ = static_cast<uint32_t>(group.entries.size());
}

// The end of the area that holds entry from, being the first start greater than it. With starts 0
// and 3 and 5 entries, 0 gives 3, 3 gives 5, and 5 is returned as it is.
uint32_t ReplyJournal::area_end(uint32_t from) const {
  if (from >= entry_count_) return from;
  const auto next = std::upper_bound(area_starts_.begin(), area_starts_.end(), from);
  return next == area_starts_.end() ? entry_count_ : *next;
}

Status ReplyJournal::write_group(const JournalTransaction& group, bool sync) {
  // The group record holds the first area's entries; each later area's
  // follow in an area record and a record of more entries.
  std::size_t first_count = 0;
  while (first_count < group.entries.size() && group.entries[first_count].area == 0) ++first_count;
  const std::string& area_path = group.areas.empty() ? std::string() : group.areas[0];
  const std::size_t path_length = std::min<std::size_t>(area_path.size(), 0xFFFF);
  const std::size_t body = 8 + IDENTITY_SIZE + 2 + path_length + 4 + first_count * ENTRY_SIZE;
  std::vector<uint8_t> record(12 + body);
  uint8_t* p = record.data();
  std::memcpy(p, GROUP_MAGIC, 4);
  put_u32(p + 4, static_cast<uint32_t>(body));
  p += 8;
  put_u64(p, group.base);
  p += 8;
  put_identity(p, group.reply);
  p += IDENTITY_SIZE;
  put_u16(p, static_cast<uint16_t>(path_length));
  std::memcpy(p + 2, area_path.data(), path_length);
  p += 2 + path_length;
  put_u32(p, static_cast<uint32_t>(first_count));
  p += 4;
  put_entries(p, group.entries.data(), first_count);
  p += first_count * ENTRY_SIZE;
  // The CRC covers the magic, the length and the body. It is needed before the loop below, which
  // ties the later areas' records to it.
  const uint32_t crc = checksum(record.data(), 8 + body);
  put_u32(p, crc);
  for (std::size_t at = first_count; at < group.entries.size();) {
    std::size_t end = at;
    while (end < group.entries.size() && group.entries[end].area == group.entries[at].area) ++end;
    const uint32_t area = group.entries[at].area;
    const std::vector<uint8_t> named = area_record(area < group.areas.size() ? group.areas[area] : "", crc);
    const std::vector<uint8_t> more = more_record(group.entries.data() + at, end - at, crc);
    record.insert(record.end(), named.begin(), named.end());
    record.insert(record.end(), more.begin(), more.end());
    at = end;
  }
  // Over whatever a torn write of an earlier try left.
  Status status = tail_clean_ ? Status::success() : file_.truncate(end_);
  // The group and the records of its later areas go out in one write, behind any earlier group
  // rather than over it.
  if (status.ok()) status = file_.write_at(end_, record.data(), record.size());
  if (status.ok() && sync) status = file_.sync();
  if (!status.ok()) {
    // end_ stays where it was, so the next write cuts off whatever part of this one arrived.
    tail_clean_ = false;
    return status;
  }
  end_ += record.size();
  group_crc_ = crc;
  tail_clean_ = true;
  note_areas(group);
  return Status::success();
}

// Not synced here: the sync in begin_marking() takes these entries to the disk. The count grows
// only after a successful write, so area_end() never reaches entries that were not written.
Status ReplyJournal::add_entries(const JournalEntry* entries, std::size_t count) {
  const Status status = append(more_record(entries, count, group_crc_), false);
  if (status.ok()) entry_count_ += static_cast<uint32_t>(count);
  return status;
}

// The new area begins at the current entry count, so its entries must be added after this call and
// before the next area.
Status ReplyJournal::add_area(const std::string& path) {
  const Status status = append(area_record(path, group_crc_), false);
  if (status.ok()) area_starts_.push_back(entry_count_);
  return status;
}

Status ReplyJournal::append(const std::vector<uint8_t>& record, bool sync) {
  // Over whatever a torn write of an earlier try left.
  Status status = tail_clean_ ? Status::success() : file_.truncate(end_);
  if (status.ok()) status = file_.write_at(end_, record.data(), record.size());
  if (status.ok() && sync) {
    status = file_.sync();
    // A record that is not known to be on the disk says nothing: the caller
    // goes on as if it were not written (a marking record without its sync
    // would claim replies the caller takes out again).
    if (!status.ok()) file_.truncate(end_);
  }
  if (status.ok()) end_ += record.size();
  tail_clean_ = status.ok();
  return status;
}

// Opens the range from entry 0 up to open_to. The sync also covers the unsynced group, area and
// entry records before it, so it must succeed before the first mark is made.
Status ReplyJournal::begin_marking(uint32_t whole, uint32_t open_to) {
  const auto record = range_record(MARKING_MAGIC, whole, open_to, group_crc_);
  return append(std::vector<uint8_t>(record.begin(), record.end()), true);
}

// Replaces the open range. Its sync also takes the mark records of the earlier range to the disk,
// and those are needed from now on because maybe_marked_by_us() goes by records alone outside the
// open range.
Status ReplyJournal::open_marks(uint32_t from, uint32_t to) {
  const auto record = range_record(OPEN_MAGIC, from, to, group_crc_);
  return append(std::vector<uint8_t>(record.begin(), record.end()), true);
}

// Entries from whole on no longer count as written; parsing takes the smaller of this and the
// number already recorded.
Status ReplyJournal::take_back(uint32_t whole) {
  const auto record = index_record(TAKEN_MAGIC, group_crc_, whole);
  return append(std::vector<uint8_t>(record.begin(), record.end()), true);
}

// Written without a sync, so a mark's record may be missing after a crash; the open range stands
// in for it in maybe_marked_by_us().
Status ReplyJournal::record_mark(uint32_t index) {
  const auto record = index_record(MARK_MAGIC, group_crc_, index);
  Status status = file_.write_at(end_, record.data(), record.size());
  if (status.ok()) end_ += record.size();
  tail_clean_ = status.ok();
  return status;
}

bool ReplyJournal::maybe_marked_by_us(const JournalTransaction& group, uint32_t index) {
  if (!group.marking) return false;
  // The open range's marks may be on the disk without their records.
  const bool open = index >= group.open_from && index < group.open_to;
  // The records decide within the open range only if one of its marks was recorded and the file
  // ends cleanly. With range 0 to 3 and no mark recorded, entries 0, 1 and 2 all may be marked;
  // once a mark of 0 is read with a clean end, only 0 is.
  if (open && !(group.open_marked && group.ends_clean)) return true;
  return std::find(group.marks.begin(), group.marks.end(), index) != group.marks.end();
}

Status ReplyJournal::clear() {
  // Right after open() the tail is not yet clean, so an unread journal is still truncated and
  // synced.
  if (end_ == 0 && tail_clean_) return Status::success();
  Status status = file_.truncate(0);
  if (status.ok()) status = file_.sync();
  // If the truncation or the sync fails, end_ is kept and the tail is not clean, so a second call
  // tries again instead of returning early.
  if (status.ok()) end_ = 0;
  tail_clean_ = status.ok();
  entry_count_ = 0;
  area_starts_.clear();
  return status;
}

// Returns whether no journal is left to speak for the reply file; ReplyFile::release() removes an
// empty reply file only then. A journal that was not open counts as clear.
bool ReplyJournal::close_and_remove() {
  if (!file_.is_open()) return true;
  uint64_t size = 1;
  // The size is asked of the file again, so the journal is removed only if it is empty on the
  // file's own word as well as by end_.
  const bool clear = tail_clean_ && end_ == 0 && file_.size(&size).ok() && size == 0;
  if (clear) remove_file(path_, file_.env());
  file_.close();
  return clear;
}

}  // namespace tobrane
