#include "qwk/reply_journal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <zlib.h>

#include "common/little_endian.h"

namespace tobrane {

namespace {

constexpr uint8_t GROUP_MAGIC[4] = {'T', 'B', 'J', '2'};
constexpr uint8_t OLD_GROUP_MAGIC[4] = {'T', 'B', 'J', '1'};
constexpr std::size_t IDENTITY_SIZE = 16 + REPLY_FIRST_BLOCK;
constexpr uint8_t OLD_MARKING_MAGIC[4] = {'T', 'B', 'J', 'M'};
constexpr std::size_t OLD_MARKING_SIZE = 8;
constexpr uint8_t MARKING_MAGIC[4] = {'T', 'B', 'J', 'N'};
constexpr std::size_t MARKING_SIZE = 16;
constexpr uint8_t MARK_MAGIC[4] = {'T', 'B', 'J', 'K'};
constexpr std::size_t MARK_SIZE = 12;
constexpr std::size_t OLD_ENTRY_SIZE = 12;  // with the reply's CRC-32
constexpr std::size_t ENTRY_SIZE = 8;
constexpr uint8_t MORE_MAGIC[4] = {'T', 'B', 'J', 'E'};
constexpr uint8_t AREA_MAGIC[4] = {'T', 'B', 'J', 'A'};
// A group holds at most a few hundred entries; anything far beyond is no
// record of ours.
constexpr uint32_t MAX_BODY = 16 * 1024 * 1024;

void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t get_u64(const uint8_t* p) { return get_u32(p) | uint64_t{get_u32(p + 4)} << 32; }

// The CRC-32 of a record of more entries (size bytes, its CRC not counted)
// followed by the group record's CRC, which ties it to that group.
uint32_t more_record_crc(const uint8_t* record, std::size_t size, uint32_t group_crc) {
  uint8_t tie[4];
  put_u32(tie, group_crc);
  uLong crc = ::crc32_z(0, record, size);
  return static_cast<uint32_t>(::crc32_z(crc, tie, sizeof tie));
}

// A record that follows a group record: its magic, its payload, then a
// CRC-32 of both and the group record's CRC, which ties it to that group.
template <std::size_t PAYLOAD>
std::array<uint8_t, 8 + PAYLOAD> tied_record(const uint8_t (&magic)[4], const uint8_t* payload, uint32_t group_crc) {
  std::array<uint8_t, 8 + PAYLOAD> record;
  std::memcpy(record.data(), magic, 4);
  if (PAYLOAD > 0) std::memcpy(record.data() + 4, payload, PAYLOAD);
  put_u32(record.data() + 4 + PAYLOAD, group_crc);
  put_u32(record.data() + 4 + PAYLOAD, checksum(record.data(), record.size()));
  return record;
}

std::array<uint8_t, OLD_MARKING_SIZE> old_marking_record(uint32_t group_crc) {
  return tied_record<0>(OLD_MARKING_MAGIC, nullptr, group_crc);
}

std::array<uint8_t, MARKING_SIZE> marking_record(uint32_t group_crc, uint64_t run) {
  uint8_t payload[8];
  put_u64(payload, run);
  return tied_record<8>(MARKING_MAGIC, payload, group_crc);
}

std::array<uint8_t, MARK_SIZE> mark_record(uint32_t group_crc, uint32_t index) {
  uint8_t payload[4];
  put_u32(payload, index);
  return tied_record<4>(MARK_MAGIC, payload, group_crc);
}

// The marking record and the mark records behind a group record, from at.
void parse_marking(const std::vector<uint8_t>& bytes, std::size_t* at, uint32_t group_crc, JournalTransaction* group) {
  const std::size_t left = bytes.size() - *at;
  const auto old_marking = old_marking_record(group_crc);
  if (left >= OLD_MARKING_SIZE && std::memcmp(bytes.data() + *at, old_marking.data(), OLD_MARKING_SIZE) == 0) {
    group->marking = true;
    *at += OLD_MARKING_SIZE;
    return;
  }
  if (left < MARKING_SIZE) return;
  const uint64_t run = get_u64(bytes.data() + *at + 4);
  if (std::memcmp(bytes.data() + *at, marking_record(group_crc, run).data(), MARKING_SIZE) != 0) return;
  group->marking = true;
  group->marking_run = run;
  *at += MARKING_SIZE;
  while (bytes.size() - *at >= MARK_SIZE) {
    const uint32_t index = get_u32(bytes.data() + *at + 4);
    if (index >= group->entries.size() ||
        std::memcmp(bytes.data() + *at, mark_record(group_crc, index).data(), MARK_SIZE) != 0) {
      return;
    }
    group->marks.push_back(index);
    *at += MARK_SIZE;
  }
}

void put_entries(uint8_t* p, const JournalEntry* entries, std::size_t count, std::size_t entry_size) {
  for (std::size_t i = 0; i < count; ++i, p += entry_size) {
    put_u32(p, entries[i].umsgid);
    put_u32(p + 4, entries[i].length);
    if (entry_size == OLD_ENTRY_SIZE) put_u32(p + 8, entries[i].crc);
  }
}

// count entries of entry_size bytes each from p, appended to the group's,
// of its last area.
void parse_entries(const uint8_t* p, uint32_t count, std::size_t entry_size, JournalTransaction* group) {
  const uint32_t area = static_cast<uint32_t>(group->areas.size() - 1);
  for (uint32_t i = 0; i < count; ++i, p += entry_size) {
    group->entries.push_back(
        JournalEntry{get_u32(p), get_u32(p + 4), entry_size == OLD_ENTRY_SIZE ? get_u32(p + 8) : 0, area});
  }
}

// A record naming the area of the entries behind it.
std::vector<uint8_t> area_record(const std::string& path, uint32_t group_crc) {
  const std::size_t length = std::min<std::size_t>(path.size(), 0xFFFF);
  std::vector<uint8_t> record(10 + length);
  std::memcpy(record.data(), AREA_MAGIC, 4);
  put_u16(record.data() + 4, static_cast<uint16_t>(length));
  std::memcpy(record.data() + 6, path.data(), length);
  put_u32(record.data() + 6 + length, more_record_crc(record.data(), 6 + length, group_crc));
  return record;
}

// A record of more entries of the current area.
std::vector<uint8_t> more_record(const JournalEntry* entries, std::size_t count, uint32_t group_crc) {
  std::vector<uint8_t> record(12 + count * ENTRY_SIZE);
  std::memcpy(record.data(), MORE_MAGIC, 4);
  put_u32(record.data() + 4, static_cast<uint32_t>(count));
  put_entries(record.data() + 8, entries, count, ENTRY_SIZE);
  put_u32(record.data() + record.size() - 4, more_record_crc(record.data(), record.size() - 4, group_crc));
  return record;
}

// The group record at the start of bytes, when it is whole; *size its length.
bool parse_group(const uint8_t* bytes, std::size_t available, JournalTransaction* group, uint32_t* crc, std::size_t* size) {
  if (available < 12) return false;
  const bool identified = std::memcmp(bytes, GROUP_MAGIC, 4) == 0;
  if (!identified && std::memcmp(bytes, OLD_GROUP_MAGIC, 4) != 0) return false;
  const uint32_t body = get_u32(bytes + 4);
  const std::size_t least = 14 + (identified ? IDENTITY_SIZE : 0);
  if (body > MAX_BODY || body < least || available - 12 < body) return false;
  const uint32_t stored = get_u32(bytes + 8 + body);
  if (checksum(bytes, 8 + body) != stored) return false;
  const uint8_t* p = bytes + 8;
  const uint8_t* end = p + body;
  group->base = get_u64(p);
  p += 8;
  group->reply.reset();
  if (identified) {
    ReplyIdentity reply;
    reply.file = FileId{get_u64(p), get_u64(p + 8)};
    std::memcpy(reply.first_block.data(), p + 16, REPLY_FIRST_BLOCK);
    group->reply = reply;
    p += IDENTITY_SIZE;
  }
  const uint16_t path_length = get_u16(p);
  p += 2;
  if (static_cast<std::size_t>(end - p) < path_length + 4u) return false;
  group->areas.assign(1, std::string(reinterpret_cast<const char*>(p), path_length));
  p += path_length;
  const uint32_t count = get_u32(p);
  p += 4;
  const std::size_t entry_size = identified ? ENTRY_SIZE : OLD_ENTRY_SIZE;
  if (static_cast<std::size_t>(end - p) != uint64_t{count} * entry_size) return false;
  group->entries.clear();
  parse_entries(p, count, entry_size, group);
  group->marking = false;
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
  if (left - 10 < length || more_record_crc(p, 6 + length, group_crc) != get_u32(p + 6 + length)) return false;
  group->areas.emplace_back(reinterpret_cast<const char*>(p + 6), length);
  *at += 10 + length;
  return true;
}

// The records of more entries and areas behind a group record of the second
// form, from at.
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
    if (count > left / ENTRY_SIZE) return;
    const std::size_t record = 12 + std::size_t{count} * ENTRY_SIZE;
    if (more_record_crc(p, record - 4, group_crc) != get_u32(p + record - 4)) return;
    parse_entries(p + 8, count, ENTRY_SIZE, group);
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
    JournalTransaction next;
    uint32_t crc = 0;
    std::size_t record = 0;
    if (!parse_group(bytes.data() + at, bytes.size() - at, &next, &crc, &record)) break;
    at += record;
    if (next.reply) parse_more(bytes, &at, crc, &next);
    parse_marking(bytes, &at, crc, &next);
    *group = std::move(next);
    *found = true;
    group_crc_ = crc;
    end_ = at;
  }
  tail_clean_ = end_ == bytes.size();
  return Status::success();
}

Status ReplyJournal::write_group(const JournalTransaction& group, bool sync) {
  // The group record holds the first area's entries; each later area's
  // follow in an area record and a record of more entries.
  std::size_t first_count = 0;
  while (first_count < group.entries.size() && group.entries[first_count].area == 0) ++first_count;
  const std::string& area_path = group.areas.empty() ? std::string() : group.areas[0];
  const std::size_t path_length = std::min<std::size_t>(area_path.size(), 0xFFFF);
  const std::size_t identity = group.reply ? IDENTITY_SIZE : 0;
  const std::size_t entry_size = group.reply ? ENTRY_SIZE : OLD_ENTRY_SIZE;
  const std::size_t body = 8 + identity + 2 + path_length + 4 + first_count * entry_size;
  std::vector<uint8_t> record(12 + body);
  uint8_t* p = record.data();
  std::memcpy(p, group.reply ? GROUP_MAGIC : OLD_GROUP_MAGIC, 4);
  put_u32(p + 4, static_cast<uint32_t>(body));
  p += 8;
  put_u64(p, group.base);
  p += 8;
  if (group.reply) {
    put_u64(p, group.reply->file.device);
    put_u64(p + 8, group.reply->file.number);
    std::memcpy(p + 16, group.reply->first_block.data(), REPLY_FIRST_BLOCK);
    p += identity;
  }
  put_u16(p, static_cast<uint16_t>(path_length));
  std::memcpy(p + 2, area_path.data(), path_length);
  p += 2 + path_length;
  put_u32(p, static_cast<uint32_t>(first_count));
  p += 4;
  put_entries(p, group.entries.data(), first_count, entry_size);
  p += first_count * entry_size;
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
  if (status.ok()) status = file_.write_at(end_, record.data(), record.size());
  if (status.ok() && sync) status = file_.sync();
  if (!status.ok()) {
    tail_clean_ = false;
    return status;
  }
  end_ += record.size();
  group_crc_ = crc;
  tail_clean_ = true;
  return Status::success();
}

Status ReplyJournal::add_entries(const JournalEntry* entries, std::size_t count) {
  return append(more_record(entries, count, group_crc_));
}

Status ReplyJournal::add_area(const std::string& path) { return append(area_record(path, group_crc_)); }

Status ReplyJournal::append(const std::vector<uint8_t>& record) {
  Status status = file_.write_at(end_, record.data(), record.size());
  if (status.ok()) end_ += record.size();
  tail_clean_ = status.ok();
  return status;
}

Status ReplyJournal::begin_marking(bool sync) {
  const auto record = marking_record(group_crc_, system_run_stamp());
  Status status = file_.write_at(end_, record.data(), record.size());
  if (status.ok() && sync) status = file_.sync();
  if (status.ok()) end_ += record.size();
  tail_clean_ = status.ok();
  return status;
}

Status ReplyJournal::record_mark(uint32_t index) {
  const auto record = mark_record(group_crc_, index);
  Status status = file_.write_at(end_, record.data(), record.size());
  if (status.ok()) end_ += record.size();
  tail_clean_ = status.ok();
  return status;
}

bool ReplyJournal::maybe_marked_by_us(const JournalTransaction& group, uint32_t index) {
  if (!group.marking) return false;
  if (!group.marking_run || !same_system_run(*group.marking_run)) return true;
  return std::find(group.marks.begin(), group.marks.end(), index) != group.marks.end();
}

Status ReplyJournal::clear() {
  if (end_ == 0 && tail_clean_) return Status::success();
  Status status = file_.truncate(0);
  if (status.ok()) end_ = 0;
  tail_clean_ = status.ok();
  return status;
}

bool ReplyJournal::close_and_remove() {
  if (!file_.is_open()) return true;
  uint64_t size = 1;
  const bool clear = file_.size(&size).ok() && size == 0;
  if (clear) remove_file(path_, file_.env());
  file_.close();
  return clear;
}

}  // namespace tobrane
