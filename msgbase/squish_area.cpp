// The Squish engine.
//
// Write-order invariants. A process killed at any moment, or a write that
// fails, leaves a base that opens and holds exactly the messages whose commit
// (step 4) completed:
//
//  1. Every change runs under the POSIX write lock on byte 0 of the .sqd, and
//     starts by reading the base header afresh inside that lock; nothing read
//     before the lock decides where a change goes.
//  2. An append writes, in this order: (1) the whole frame at end_frame, beyond
//     what the header describes; (2) index record n, beyond num_msg; (3) the
//     old last frame's next_frame; (4) the base header in one write, which
//     commits the message; (5) the cut of a longer .sqi. Until (4) the base
//     header still describes the old base, and a next append writes over the
//     leftovers at the same places.
//  3. When a step fails, the append undoes every step it began, the failed one
//     included, since a failed write may have written part of its bytes (old
//     base header, old next_frame, old file sizes), and reports failure;
//     should the undo fail as well, invariant 2 still holds.
//  4. A header rewrite writes the 238 message-header bytes in place, then the
//     index record's hash; a crash between them leaves only a stale hash. A
//     failed rewrite puts the old bytes of both back. A mark (add_attributes)
//     reads the header inside the lock and writes only its attribute dword
//     (and the hash, when the new bits change it), so that another program's
//     change made since the caller's read stays.
//  5. The high-water mark is one dword of the base header, written in place;
//     a failed write puts the old one back.
//  6. One descriptor per file for the life of the area, since closing any
//     descriptor of a file drops this process's locks on it.
//  7. A new area's files are made under temporary names and moved into place,
//     the .sqd last, never over an existing file (place_new_area).
#include "msgbase/squish_area.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/little_endian.h"

namespace tobrane::squish {

// Releases the byte-0 lock on every way out of a change.
class LockGuard {
 public:
  explicit LockGuard(File& file) : file_(file) {}
  ~LockGuard() {
    if (locked_) file_.unlock_first_byte();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  Status lock() {
    Status status = file_.lock_first_byte();
    locked_ = status.ok();
    return status;
  }

 private:
  File& file_;
  bool locked_ = false;
};

namespace {

constexpr uint32_t HEADER_SIZE_32 = static_cast<uint32_t>(MESSAGE_HEADER_SIZE);
constexpr std::size_t FRAME_AND_HEADER = FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE;
// How much of the .sqd a located message reads ahead, and how much of the
// .sqi one read of the index takes.
constexpr std::size_t READ_AHEAD = 64 * 1024;
constexpr std::size_t INDEX_READ = 5461 * INDEX_RECORD_SIZE;  // just under 64 KB
static_assert(INDEX_READ % INDEX_RECORD_SIZE == 0);


bool in_frame_area(uint32_t offset, uint32_t end_frame) {
  return offset == 0 || (offset >= BASE_HEADER_SIZE && offset < end_frame);
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// The checks on a frame that holds a message, given where it lies.
Status check_message_frame(const File& data, uint32_t ofs, const FrameHeader& frame, uint32_t end_frame) {
  auto bad = [&](const std::string& what) {
    return Status(StatusCode::corrupt, data.path() + ": frame at " + std::to_string(ofs) + " " + what);
  };
  if (frame.id != FRAME_ID) return bad("has a wrong id " + hex(frame.id));
  if (frame.frame_type != FRAME_MESSAGE) return bad("is not a message (type " + std::to_string(frame.frame_type) + ")");
  if (uint64_t{HEADER_SIZE_32} + frame.clen > frame.msg_length) return bad("has control information past its message");
  if (frame.msg_length > frame.frame_length) return bad("holds a message longer than the frame");
  if (uint64_t{ofs} + FRAME_HEADER_SIZE + frame.frame_length > end_frame) return bad("runs past end_frame");
  return Status::success();
}

}  // namespace

Status SquishArea::corrupt(const File& file, const std::string& what) const {
  return Status(StatusCode::corrupt, file.path() + ": " + what);
}

// ---------------------------------------------------------------- opening

Status SquishArea::open(const std::string& base_path, OpenMode mode, std::unique_ptr<SquishArea>* out) {
  commit_pending_group();
  auto area = std::make_unique<SquishArea>(Key());
  area->base_path_ = base_path;
  Status status = mode == OpenMode::create_if_needed ? area->create_or_open() : area->open_existing(true);
  if (!status.ok()) return status;
  *out = std::move(area);
  return Status::success();
}

// Opens both files read-write, or read-only when writing is refused, so that a
// read-only area can still be read and fails its writes.
Status SquishArea::open_existing(bool try_write) {
  const std::string data_path = base_path_ + ".sqd";
  const std::string index_path = base_path_ + ".sqi";
  Status status;
  if (!data_.is_open()) {
    status = try_write ? File::open(data_path, File::Mode::read_write, &data_) : Status(StatusCode::read_only, "");
    if (!status.ok() && status.code() != StatusCode::not_found) {
      status = File::open(data_path, File::Mode::read_only, &data_);
    }
    if (!status.ok()) return status;
  }
  if (!index_.is_open()) {
    const File::Mode mode = data_.writable() ? File::Mode::read_write : File::Mode::read_only;
    status = File::open(index_path, mode, &index_);
    if (!status.ok() && status.code() != StatusCode::not_found && mode == File::Mode::read_write) {
      status = File::open(index_path, File::Mode::read_only, &index_);
    }
    if (!status.ok()) return status;
  }
  std::array<uint8_t, BASE_HEADER_SIZE> bytes;
  BaseHeader header;
  status = read_valid_base(&bytes, &header);
  if (!status.ok()) return status;
  adopt_view(bytes, header);
  count_ = header.num_msg;
  return Status::success();
}

namespace {

// Makes a new area's files under temporary names beside their own and moves
// them into place, the .sqd last: a kill at any moment leaves no .sqd or a
// whole area, never a .sqd that another program cannot open. Neither move
// replaces a file, so an area a racing creator placed first is kept; the
// caller then opens whatever is there.
Status place_new_area(const std::string& data_path, const std::string& index_path) {
  File index;
  Status status = create_temporary(index_path, &index);
  if (!status.ok()) return status;
  const std::string temp_index = index.path();
  index.close();
  File data;
  status = create_temporary(data_path, &data);
  if (!status.ok()) {
    remove_file(temp_index);
    return status;
  }
  const std::string temp_data = data.path();
  std::array<uint8_t, BASE_HEADER_SIZE> bytes;
  encode_base_header(BaseHeader(), bytes.data());
  status = data.write_at(0, bytes.data(), bytes.size());
  data.close();

  bool exists = false;
  if (status.ok()) status = rename_no_replace(temp_index, index_path, &exists);
  if (exists) {
    // An empty .sqi is taken as it is: a racing creator's, or one whose
    // creator was stopped before its .sqd. One with records belongs to a
    // .sqd, unless that is missing.
    remove_file(temp_index);
    File existing;
    uint64_t size = 0;
    status = File::open(index_path, File::Mode::read_only, &existing);
    if (status.ok()) status = existing.size(&size);
    if (status.ok() && size != 0 &&
        File::open(data_path, File::Mode::read_only, &data).code() == StatusCode::not_found) {
      status = Status(StatusCode::corrupt, index_path + ": has records but there is no data file");
    }
  }
  if (status.ok()) {
    status = rename_no_replace(temp_data, data_path, &exists);
    if (exists) status = Status::success();  // another creator's area is there
  }
  if (!status.ok() || exists) remove_file(temp_data);
  if (!status.ok()) remove_file(temp_index);
  return status;
}

}  // namespace

// A missing area is made by place_new_area. An empty .sqd (left by an earlier
// version stopped while creating) is given its base header under its lock, so
// that of two racing repairers one writes it and the other opens it.
Status SquishArea::create_or_open() {
  const std::string data_path = base_path_ + ".sqd";
  const std::string index_path = base_path_ + ".sqi";
  for (int attempt = 0;; ++attempt) {
    data_.close();
    index_.close();
    Status status = File::open(data_path, File::Mode::read_write, &data_);
    if (status.code() == StatusCode::not_found) {
      if (attempt >= 3) return Status(StatusCode::busy, data_path + " keeps disappearing");
      status = place_new_area(data_path, index_path);
      if (!status.ok()) return status;  // a missing directory, no permission, a full disk, ...
      continue;
    }
    if (!status.ok()) return open_existing(false);
    // An area with a base header opens without the lock, so that an area
    // another program keeps locked fails only its changes.
    uint64_t size_seen = 0;
    if (data_.size(&size_seen).ok() && size_seen != 0) return open_existing(true);

    LockGuard lock(data_);
    status = lock.lock();
    if (!status.ok()) return status;
    // The file we opened was removed or replaced; start over.
    if (!data_.still_at(data_path)) {
      if (attempt < 3) continue;
      return Status(StatusCode::busy, data_path + " keeps being replaced");
    }
    uint64_t data_size = 0;
    status = data_.size(&data_size);
    if (!status.ok()) return status;
    if (data_size != 0) return open_existing(true);

    bool index_exists = false;
    status = File::open(index_path, File::Mode::create_exclusive, &index_, &index_exists);
    const bool created_index = status.ok();
    if (!status.ok() && index_exists) {
      status = File::open(index_path, File::Mode::read_write, &index_);
      uint64_t index_size = 0;
      if (status.ok()) status = index_.size(&index_size);
      if (status.ok() && index_size != 0) status = corrupt(index_, "has records but the data file is empty");
    }
    if (status.ok()) {
      const BaseHeader header;
      std::array<uint8_t, BASE_HEADER_SIZE> bytes;
      encode_base_header(header, bytes.data());
      status = data_.write_at(0, bytes.data(), bytes.size());
      if (status.ok()) {
        adopt_view(bytes, header);
        count_ = 0;
        return Status::success();
      }
    }
    if (created_index) remove_file(index_path);
    return status;
  }
}

Status SquishArea::read_base_header(std::array<uint8_t, BASE_HEADER_SIZE>* bytes) {
  std::size_t got = 0;
  Status status = data_.read_at(0, bytes->data(), bytes->size(), &got);
  if (!status.ok()) return status;
  if (got != bytes->size()) return corrupt(data_, "is shorter than its base header");
  return Status::success();
}

// The base header read without the lock, checked against the files. Another
// writer may be between the writes of one change (its base header written
// before its index record, say): a base that looks broken is read again under
// the lock, once that writer is done, before it is called broken.
Status SquishArea::read_valid_base(std::array<uint8_t, BASE_HEADER_SIZE>* bytes, BaseHeader* header) {
  Status status = read_base_header(bytes);
  if (status.ok()) status = validate_fresh(*bytes, header);
  if (status.code() != StatusCode::corrupt || !data_.writable()) return status;
  LockGuard lock(data_);
  if (!lock.lock().ok()) return status;
  status = read_base_header(bytes);
  if (status.ok()) status = validate_fresh(*bytes, header);
  return status;
}

Status SquishArea::validate(const BaseHeader& h, uint64_t data_size, uint64_t index_size) const {
  if (data_size < BASE_HEADER_SIZE) return corrupt(data_, "is shorter than its base header");
  if (h.len < BASE_HEADER_SIZE) return corrupt(data_, "has a base header length of " + std::to_string(h.len));
  if (h.sz_sqhdr != FRAME_HEADER_SIZE) return corrupt(data_, "has a frame header size of " + std::to_string(h.sz_sqhdr));
  if (h.num_msg != h.high_msg) return corrupt(data_, "has num_msg and high_msg apart");
  if (uint64_t{h.num_msg} > uint64_t{h.uid} + 1) return corrupt(data_, "has more messages than UMSGIDs handed out");
  if (h.end_frame < BASE_HEADER_SIZE || h.end_frame > data_size) {
    return corrupt(data_, "has end_frame " + std::to_string(h.end_frame) + " outside the file");
  }
  for (uint32_t link : {h.begin_frame, h.last_frame, h.free_frame, h.last_free_frame}) {
    if (!in_frame_area(link, h.end_frame)) return corrupt(data_, "has a chain offset outside its frames");
  }
  if (index_size < uint64_t{h.num_msg} * INDEX_RECORD_SIZE) {
    return corrupt(index_, "holds fewer than " + std::to_string(h.num_msg) + " records");
  }
  return Status::success();
}

Status SquishArea::validate_fresh(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes, BaseHeader* header) {
  *header = decode_base_header(bytes.data());
  uint64_t data_size = 0;
  uint64_t index_size = 0;
  Status status = data_.size(&data_size);
  if (status.ok()) status = index_.size(&index_size);
  if (status.ok()) status = validate(*header, data_size, index_size);
  return status;
}

void SquishArea::adopt_view(const std::array<uint8_t, BASE_HEADER_SIZE>& bytes, const BaseHeader& header) {
  if (bytes != view_bytes_) {
    append_ready_ = false;
    numbering_current_ = false;
    ++foreign_changes_;
    ahead_size_ = 0;
  }
  view_ = header;
  view_bytes_ = bytes;
}

// Reads the base header inside the lock; when another process changed it,
// validates and adopts it and sets *changed.
Status SquishArea::lock_fresh(LockGuard& lock) {
  Status status = lock.lock();
  if (!status.ok()) return status;
  bool changed = false;
  return refresh_under_lock(&changed);
}

Status SquishArea::refresh_under_lock(bool* changed) {
  std::array<uint8_t, BASE_HEADER_SIZE> bytes;
  Status status = read_base_header(&bytes);
  if (!status.ok()) return status;
  *changed = bytes != view_bytes_;
  if (!*changed) return Status::success();
  BaseHeader header;
  status = validate_fresh(bytes, &header);
  if (!status.ok()) return status;
  adopt_view(bytes, header);
  return Status::success();
}

// ---------------------------------------------------------------- appending

// The area holding a pending group, if any: a group is committed before any
// other area of this process is opened or given messages, so that appends
// reach the files in the order they were made.
namespace {
SquishArea* g_pending_area = nullptr;
std::chrono::milliseconds g_group_max_age = GROUP_MAX_AGE;
}  // namespace

GroupAgeOverride::GroupAgeOverride(std::chrono::milliseconds age) : previous_(g_group_max_age) {
  g_group_max_age = age;
}
GroupAgeOverride::~GroupAgeOverride() { g_group_max_age = previous_; }

void commit_pending_group() {
  if (g_pending_area != nullptr) g_pending_area->commit();
}

// Closing commits what is pending; its outcomes go unheard.
SquishArea::~SquishArea() {
  try {
    commit();
  } catch (const std::bad_alloc&) {
  }
  if (g_pending_area == this) g_pending_area = nullptr;
  release_lock();
}

// Learns what an append takes as known while the base header stays as view_
// says: the data file's size, the last frame's next_frame and the last UMSGID.
Status SquishArea::prepare_append() {
  Status status = data_.size(&data_size_);
  if (!status.ok()) return status;
  const BaseHeader& h = view_;
  if ((h.num_msg == 0) != (h.last_frame == 0) || (h.begin_frame == 0) != (h.last_frame == 0)) {
    return corrupt(data_, "has a message chain that does not match num_msg");
  }
  last_umsgid_ = 0;
  last_frame_next_ = 0;
  if (h.num_msg > 0) {
    if (uint64_t{h.last_frame} + FRAME_HEADER_SIZE > h.end_frame) return corrupt(data_, "has last_frame past end_frame");
    uint8_t raw[FRAME_HEADER_SIZE];
    status = data_.read_exact(h.last_frame, raw, sizeof raw);
    if (!status.ok()) return status;
    const FrameHeader last = decode_frame_header(raw);
    if (last.id != FRAME_ID || last.frame_type != FRAME_MESSAGE) {
      return corrupt(data_, "has a last_frame that is not a message frame");
    }
    last_frame_next_ = last.next_frame;
    uint8_t record[INDEX_RECORD_SIZE];
    status = index_.read_exact(uint64_t{h.num_msg - 1} * INDEX_RECORD_SIZE, record, sizeof record);
    if (!status.ok()) return status;
    last_umsgid_ = decode_index_record(record).umsgid;
  }
  append_ready_ = true;
  return Status::success();
}

// The checks every new message passes before it is queued or written.
Status SquishArea::check_new_message(uint32_t control_length, uint32_t text_length) const {
  if (!writable()) return Status(StatusCode::read_only, base_path_ + " was opened read-only");
  const uint64_t msg_length = uint64_t{HEADER_SIZE_32} + control_length + text_length;
  if (FRAME_HEADER_SIZE + msg_length > MAX_DATA_FILE_SIZE) {
    return Status(StatusCode::too_large, "message too large for a Squish frame");
  }
  return Status::success();
}

// The frame header and message header of a new message, as far as they do
// not depend on where it goes: the links and the UMSGID come at the commit.
SquishArea::Pending SquishArea::encode_head(const MessageHeader& header, uint32_t control_length,
                                            uint32_t text_length, uint8_t* head) {
  Pending message;
  message.msg_length = HEADER_SIZE_32 + control_length + text_length;
  message.clen = control_length;
  MessageHeader stored = header;
  stored.attr |= ATTR_UMSGID_VALID;
  stored.umsgid = 0;
  message.hash = index_hash(stored);
  FrameHeader frame;
  frame.frame_length = message.msg_length;
  frame.msg_length = message.msg_length;
  frame.clen = control_length;
  encode_frame_header(frame, head);
  encode_message_header(stored, head + FRAME_HEADER_SIZE);
  return message;
}

Status SquishArea::append(const MessageHeader& header, const uint8_t* control, uint32_t control_length,
                          const uint8_t* text, uint32_t text_length, MessageLocation* out) {
  commit_pending_group();
  Status status = check_new_message(control_length, text_length);
  if (!status.ok()) return status;
  uint8_t head[FRAME_AND_HEADER];
  Pending message = encode_head(header, control_length, text_length, head);
  const ConstBuffer parts[] = {{head, sizeof head}, {control, control_length}, {text, text_length}};
  return write_group(head, &message, 1, parts, 3, out);
}

void SquishArea::queue(const MessageHeader& header, const uint8_t* control, uint32_t control_length,
                       const uint8_t* text, uint32_t text_length) {
  if (g_pending_area != this) commit_pending_group();
  // Everything a group needs is had before anything changes: running out of
  // memory here leaves the message unqueued and the group as it was.
  group_.reserve(GROUP_MAX_BYTES);
  pending_.reserve(GROUP_MAX_MESSAGES);
  records_.reserve(GROUP_MAX_MESSAGES * INDEX_RECORD_SIZE);
  leftover_.reserve(GROUP_MAX_MESSAGES * INDEX_RECORD_SIZE);
  outcomes_.reserve(outcomes_.size() + pending_.size() + 1);
  Status status = check_new_message(control_length, text_length);
  const uint64_t frame_size = FRAME_AND_HEADER + uint64_t{control_length} + text_length;
  if (!status.ok() || frame_size > GROUP_MAX_BYTES) {
    // Its outcome follows those queued before it.
    const std::size_t known = outcomes_.size();
    commit();
    if (status.ok() && outcomes_.size() > known && outcomes_.back() == StatusCode::busy) {
      status = Status(StatusCode::busy, std::string());  // the lock was just waited for in vain
    } else if (status.ok()) {
      // Too large to copy: written from the caller's bytes, on its own.
      uint8_t head[FRAME_AND_HEADER];
      Pending message = encode_head(header, control_length, text_length, head);
      const ConstBuffer parts[] = {{head, sizeof head}, {control, control_length}, {text, text_length}};
      status = write_group(head, &message, 1, parts, 3, nullptr);
    }
    outcomes_.push_back(status.code());
    return;
  }
  if (group_.size() + frame_size > GROUP_MAX_BYTES) commit();

  // Appended within the reserved room, copied once.
  const std::size_t at = group_.size();
  uint8_t head[FRAME_AND_HEADER];
  Pending message = encode_head(header, control_length, text_length, head);
  group_.insert(group_.end(), head, head + sizeof head);
  group_.insert(group_.end(), control, control + control_length);
  group_.insert(group_.end(), text, text + text_length);
  message.at = at;
  pending_.push_back(message);
  if (pending_.size() == 1) {
    group_started_ = std::chrono::steady_clock::now();
    g_pending_area = this;
  }
  if (pending_.size() >= GROUP_MAX_MESSAGES || group_.size() >= GROUP_MAX_BYTES ||
      std::chrono::steady_clock::now() - group_started_ >= g_group_max_age) {
    commit();
  }
}

void SquishArea::commit() {
  if (pending_.empty()) return;
  outcomes_.reserve(outcomes_.size() + pending_.size());  // before anything is written
  if (g_pending_area == this) g_pending_area = nullptr;
  const ConstBuffer all{group_.data(), group_.size()};
  Status status = write_group_or_fail(group_.data(), pending_.data(), pending_.size(), &all, 1);
  if (status.ok() || pending_.size() == 1 || status.code() == StatusCode::busy) {
    outcomes_.insert(outcomes_.end(), pending_.size(), status.code());
  } else {
    // The group was undone: each message alone gets exactly its own outcome.
    for (Pending message : pending_) {
      if (status.code() != StatusCode::busy) {
        uint8_t* head = group_.data() + message.at;
        const ConstBuffer one{head, FRAME_AND_HEADER + message.msg_length - HEADER_SIZE_32};
        message.at = 0;
        status = write_group_or_fail(head, &message, 1, &one, 1);
      }
      outcomes_.push_back(status.code());
    }
  }
  pending_.clear();
  group_.clear();
}

// write_group for a commit, which must end with an outcome for each message
// whatever happens: memory running out on the way fails the group.
Status SquishArea::write_group_or_fail(uint8_t* head, Pending* messages, std::size_t count, const ConstBuffer* parts,
                                       std::size_t part_count) noexcept {
  try {
    return write_group(head, messages, count, parts, part_count, nullptr);
  } catch (const std::bad_alloc&) {
    append_ready_ = false;
    return Status(StatusCode::io_error, std::string());
  }
}

void SquishArea::take_outcomes(std::vector<StatusCode>* out) {
  out->clear();
  out->swap(outcomes_);
}

// Writes and commits messages as one group, under one lock, in the order of
// invariant 2. Their frames lie back to back in parts; each one's frame and
// message header lie in head at its `at`, where the links and the UMSGID are
// filled in. last, when given, receives where the last message went.
Status SquishArea::write_group(uint8_t* head, Pending* messages, std::size_t count, const ConstBuffer* parts,
                               std::size_t part_count, MessageLocation* last) {
  LockGuard lock(data_);
  Status status = lock.lock();
  if (!status.ok()) return status;
  bool changed = false;
  status = refresh_under_lock(&changed);
  if (!status.ok()) return status;
  if (!append_ready_) {
    status = prepare_append();
    if (!status.ok()) return status;
  }
  uint64_t index_size = 0;
  status = index_.size(&index_size);
  if (!status.ok()) return status;

  const BaseHeader old = view_;
  if (uint64_t{old.num_msg} + count > UINT32_MAX) {
    return Status(StatusCode::too_large, base_path_ + " holds all the messages it can");
  }
  // UMSGIDs rise along the index and are never reused; 0 means none.
  uint64_t first_umsgid = std::max<uint64_t>(old.uid, 1);
  if (old.num_msg > 0) first_umsgid = std::max<uint64_t>(first_umsgid, uint64_t{last_umsgid_} + 1);
  if (first_umsgid + count - 1 >= UINT32_MAX) return Status(StatusCode::too_large, base_path_ + " has run out of UMSGIDs");
  uint64_t new_end = old.end_frame;
  for (std::size_t i = 0; i < count; ++i) new_end += FRAME_HEADER_SIZE + messages[i].msg_length;
  if (new_end > MAX_DATA_FILE_SIZE) return Status(StatusCode::too_large, data_.path() + " would pass 4 GiB");

  // Links, UMSGIDs and index records, now that the place is known.
  records_.resize(count * INDEX_RECORD_SIZE);
  uint32_t frame_at = old.end_frame;
  uint32_t prev = old.last_frame;
  for (std::size_t i = 0; i < count; ++i) {
    const Pending& m = messages[i];
    const uint32_t next_at = static_cast<uint32_t>(frame_at + FRAME_HEADER_SIZE + m.msg_length);
    uint8_t* frame = head + m.at;
    put_u32(frame + frame_offset::PREV_FRAME, prev);
    put_u32(frame + frame_offset::NEXT_FRAME, i + 1 < count ? next_at : 0);
    const auto umsgid = static_cast<uint32_t>(first_umsgid + i);
    put_u32(frame + FRAME_HEADER_SIZE + message_header_offset::UMSGID, umsgid);
    encode_index_record(IndexRecord{frame_at, umsgid, m.hash}, records_.data() + i * INDEX_RECORD_SIZE);
    prev = frame_at;
    frame_at = next_at;
  }
  const uint32_t first_at = old.end_frame;
  const uint32_t last_at = prev;
  const auto last_umsgid = static_cast<uint32_t>(first_umsgid + count - 1);

  BaseHeader next = old;
  next.num_msg = static_cast<uint32_t>(old.num_msg + count);
  next.high_msg = next.num_msg;
  next.uid = last_umsgid + 1;
  next.last_frame = last_at;
  if (next.begin_frame == 0) next.begin_frame = first_at;
  next.end_frame = static_cast<uint32_t>(new_end);
  std::array<uint8_t, BASE_HEADER_SIZE> next_bytes;
  encode_base_header(next, next_bytes.data());

  // A longer .sqi has another program's leftovers where the new records go:
  // keep their bytes so that a failed group can put them back.
  const uint64_t record_at = uint64_t{old.num_msg} * INDEX_RECORD_SIZE;
  const uint64_t records_end = record_at + records_.size();
  std::size_t leftover_size = 0;
  if (index_size > record_at) {
    leftover_.resize(std::min<uint64_t>(records_.size(), index_size - record_at));
    status = index_.read_at(record_at, leftover_.data(), leftover_.size(), &leftover_size);
    if (!status.ok()) return status;
  }

  // Steps 1 to 4 of invariant 2. `tried` is the last step begun: a write
  // that fails may still have written part of its bytes (it stopped at a file
  // size limit, say), so the step that failed is undone as well.
  ahead_size_ = 0;  // the old last frame's link changes
  int tried = 1;
  status = data_.write_at(first_at, parts, part_count);
  if (status.ok()) {
    tried = 2;
    status = index_.write_at(record_at, records_.data(), records_.size());
  }
  if (status.ok() && old.last_frame != 0) {
    tried = 3;
    uint8_t link[4];
    put_u32(link, first_at);
    status = data_.write_at(uint64_t{old.last_frame} + frame_offset::NEXT_FRAME, link, sizeof link);
  }
  if (status.ok()) {
    tried = 4;
    status = data_.write_at(0, next_bytes.data(), next_bytes.size());
  }
  if (!status.ok()) {
    // Invariant 3: put back what the failed group touched, newest first.
    if (tried >= 4) data_.write_at(0, view_bytes_.data(), view_bytes_.size());
    if (tried >= 3 && old.last_frame != 0) {
      uint8_t link[4];
      put_u32(link, last_frame_next_);
      data_.write_at(uint64_t{old.last_frame} + frame_offset::NEXT_FRAME, link, sizeof link);
    }
    if (tried >= 2) {
      if (leftover_size > 0) index_.write_at(record_at, leftover_.data(), leftover_size);
      if (index_size < records_end) index_.truncate(index_size);
    }
    if (data_size_ < new_end) data_.truncate(data_size_);
    append_ready_ = false;
    return status;
  }

  // Committed. A longer .sqi misleads readers that count records by its size.
  if (index_size > records_end) index_.truncate(records_end);

  bool numbering_was_current = index_loaded_ && numbering_current_ && !changed && index_cache_.size() == old.num_msg;
  view_ = next;
  view_bytes_ = next_bytes;
  data_size_ = std::max(data_size_, new_end);
  last_umsgid_ = last_umsgid;
  last_frame_next_ = 0;
  if (numbering_was_current) {
    // The messages are stored: memory running out here must not fail them
    // (a failed group is stored again one by one). The numbering is then
    // read from the file, which holds the same.
    try {
      for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* record = records_.data() + i * INDEX_RECORD_SIZE;
        index_cache_.push_back(IndexEntry{get_u32(record + index_offset::OFS), get_u32(record + index_offset::UMSGID)});
      }
    } catch (const std::bad_alloc&) {
      numbering_was_current = false;
    }
  }
  if (!numbering_was_current) {
    // Another program changed the base (or memory ran out above): the
    // numbering is the file's again.
    index_cache_.clear();
    index_loaded_ = false;
    numbering_current_ = false;
  }
  count_ = next.num_msg;

  if (last != nullptr) {
    const uint8_t* frame = head + messages[count - 1].at;
    last->number = count_;
    last->position_valid_while = foreign_changes_;
    last->ofs = last_at;
    last->umsgid = last_umsgid;
    last->frame = decode_frame_header(frame);
    std::memcpy(last->header_bytes.data(), frame + FRAME_HEADER_SIZE, MESSAGE_HEADER_SIZE);
  }
  return Status::success();
}

// ---------------------------------------------------------------- reading

// Reads the index for the caller's numbering: records 1..count_, as the file
// holds them now, with the base header read afresh so that the frames they
// name lie within the view.
Status SquishArea::load_index() {
  if (index_loaded_) return Status::success();
  std::array<uint8_t, BASE_HEADER_SIZE> bytes;
  BaseHeader header;
  Status status = read_valid_base(&bytes, &header);
  if (!status.ok()) return status;
  adopt_view(bytes, header);
  uint64_t index_size = 0;
  status = index_.size(&index_size);
  if (!status.ok()) return status;
  // Never more than the file holds, whatever count_ says; read in pieces so
  // that only the cache itself grows with the area.
  const uint64_t records = std::min<uint64_t>(count_, index_size / INDEX_RECORD_SIZE);
  index_cache_.clear();
  index_cache_.reserve(records);
  std::vector<uint8_t> raw(std::min<uint64_t>(records * INDEX_RECORD_SIZE, INDEX_READ));
  for (uint64_t at = 0; at < records * INDEX_RECORD_SIZE;) {
    const std::size_t want = std::min<uint64_t>(raw.size(), records * INDEX_RECORD_SIZE - at);
    std::size_t got = 0;
    status = index_.read_at(at, raw.data(), want, &got);
    if (!status.ok()) return status;
    got -= got % INDEX_RECORD_SIZE;
    for (std::size_t i = 0; i < got; i += INDEX_RECORD_SIZE) {
      const IndexRecord record = decode_index_record(raw.data() + i);
      index_cache_.push_back(IndexEntry{record.ofs, record.umsgid});
    }
    if (got < want) break;  // the file was cut meanwhile
    at += got;
  }
  index_loaded_ = true;
  numbering_current_ = header.num_msg == count_;
  return Status::success();
}

// A change reads the frame from the file itself: nothing read ahead decides
// a write.
Status SquishArea::read_location(uint32_t ofs, uint32_t umsgid, MessageLocation* out, bool for_change) {
  const uint32_t end_frame = view_.end_frame;
  if (ofs == 0) return Status(StatusCode::not_found, data_.path() + ": the message is being written by another program");
  if (ofs < BASE_HEADER_SIZE || uint64_t{ofs} + FRAME_HEADER_SIZE > end_frame) {
    return corrupt(index_, "points at " + std::to_string(ofs) + ", outside the frames");
  }
  uint8_t raw[FRAME_AND_HEADER];
  std::size_t got = 0;
  const std::size_t want = std::min<uint64_t>(sizeof raw, end_frame - uint64_t{ofs});
  Status status = for_change ? data_.read_at(ofs, raw, want, &got) : read_frame_start(ofs, raw, want, &got);
  if (!status.ok()) return status;
  if (got < FRAME_HEADER_SIZE) return corrupt(data_, "ends inside the frame at " + std::to_string(ofs));
  const FrameHeader frame = decode_frame_header(raw);
  status = check_message_frame(data_, ofs, frame, end_frame);
  if (!status.ok()) return status;
  if (got != FRAME_AND_HEADER) return corrupt(data_, "ends inside the frame at " + std::to_string(ofs));
  const uint32_t attr = get_u32(raw + FRAME_HEADER_SIZE + message_header_offset::ATTR);
  const uint32_t stored_umsgid = get_u32(raw + FRAME_HEADER_SIZE + message_header_offset::UMSGID);
  if ((attr & ATTR_UMSGID_VALID) != 0 && stored_umsgid != umsgid) {
    return corrupt(data_, "frame at " + std::to_string(ofs) + " holds UMSGID " + std::to_string(stored_umsgid) +
                              ", the index says " + std::to_string(umsgid));
  }
  out->ofs = ofs;
  out->umsgid = umsgid;
  out->frame = frame;
  std::memcpy(out->header_bytes.data(), raw + FRAME_HEADER_SIZE, MESSAGE_HEADER_SIZE);
  return Status::success();
}

// The first want bytes of the frame at ofs (want stays within end_frame),
// from the bytes read ahead when they hold them and the scan goes forward,
// else with one read of up to READ_AHEAD bytes that the next frames will
// likely come from.
Status SquishArea::read_frame_start(uint32_t ofs, uint8_t* out, std::size_t want, std::size_t* got) {
  *got = 0;
  if (ofs >= ahead_next_ && ofs >= ahead_at_ && uint64_t{ofs} + want <= ahead_at_ + ahead_size_) {
    std::memcpy(out, ahead_.data() + (ofs - ahead_at_), want);
    *got = want;
    ahead_next_ = uint64_t{ofs} + 1;
    return Status::success();
  }
  if (ahead_.size() < READ_AHEAD) ahead_.resize(READ_AHEAD);
  const std::size_t size = std::min<uint64_t>(READ_AHEAD, view_.end_frame - uint64_t{ofs});
  ahead_size_ = 0;
  Status status = data_.read_at(ofs, ahead_.data(), std::max(size, want), &ahead_size_);
  if (!status.ok()) {
    ahead_size_ = 0;
    return status;
  }
  ahead_at_ = ofs;
  ahead_next_ = uint64_t{ofs} + 1;
  *got = std::min(want, ahead_size_);
  std::memcpy(out, ahead_.data(), *got);
  return Status::success();
}

Status SquishArea::locate(uint32_t number, MessageLocation* out) {
  commit();
  if (number == 0 || number > count_) {
    return Status(StatusCode::not_found, base_path_ + " has no message " + std::to_string(number));
  }
  Status status = load_index();
  if (!status.ok()) return status;
  if (number > index_cache_.size()) return Status(StatusCode::not_found, index_.path() + " no longer holds that record");
  const IndexEntry& record = index_cache_[number - 1];
  status = read_location(record.ofs, record.umsgid, out);
  if (!status.ok()) return status;
  out->number = number;
  out->position_valid_while = numbering_current_ ? foreign_changes_ : 0;
  return Status::success();
}

Status SquishArea::read_control(const MessageLocation& message, uint32_t size, uint8_t* out, uint32_t* got) {
  *got = 0;
  const uint32_t length = std::min(size, message.frame.clen);
  if (length == 0) return Status::success();
  Status status = data_.read_exact(uint64_t{message.ofs} + FRAME_AND_HEADER, out, length);
  if (status.ok()) *got = length;
  return status;
}

Status SquishArea::read_text(const MessageLocation& message, uint32_t offset, uint32_t size, uint8_t* out,
                             uint32_t* got) {
  *got = 0;
  const uint32_t text_length = message.text_length();
  if (offset >= text_length) return Status::success();
  const uint32_t length = std::min(size, text_length - offset);
  if (length == 0) return Status::success();
  const uint64_t at = uint64_t{message.ofs} + FRAME_AND_HEADER + message.frame.clen + offset;
  Status status = data_.read_exact(at, out, length);
  if (status.ok()) *got = length;
  return status;
}

// ---------------------------------------------------------------- changing

// Where the index record of a message lies, found by binary search over the
// file's records (they rise by UMSGID), one read per step.
Status SquishArea::find_index_position(uint32_t umsgid, uint32_t ofs, uint64_t* position) {
  uint64_t low = 0;
  uint64_t high = view_.num_msg;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    uint8_t raw[INDEX_RECORD_SIZE];
    Status status = index_.read_exact(middle * INDEX_RECORD_SIZE, raw, sizeof raw);
    if (!status.ok()) return status;
    const IndexRecord record = decode_index_record(raw);
    if (record.umsgid == umsgid) {
      if (record.ofs != ofs) break;
      *position = middle;
      return Status::success();
    }
    if (record.umsgid < umsgid) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return Status(StatusCode::not_found, base_path_ + ": message " + std::to_string(umsgid) + " is gone");
}

// The start of a change to an existing message: the lock, the base read
// afresh inside it, and where the message's index record lies, found again
// when the base moved since the message was located.
Status SquishArea::lock_message(LockGuard& lock, const MessageLocation& message, uint64_t* position) {
  commit();
  if (!writable()) return Status(StatusCode::read_only, base_path_ + " was opened read-only");
  // Under a held lock the base is as read when it was taken, or as changed since by this area alone.
  Status status = held_ ? Status::success() : lock_fresh(lock);
  if (!status.ok()) return status;
  *position = uint64_t{message.number} - 1;
  if (message.position_valid_while == foreign_changes_) return Status::success();
  return find_index_position(message.umsgid, message.ofs, position);
}

Status SquishArea::rewrite_header(MessageLocation& message, const MessageHeader& header) {
  LockGuard lock(data_);
  uint64_t position = 0;
  Status status = lock_message(lock, message, &position);
  if (!status.ok()) return status;
  if (message.position_valid_while != foreign_changes_) {
    // The base moved under us: make sure the frame still holds our message.
    MessageLocation now;
    status = read_location(message.ofs, message.umsgid, &now, true);
    if (!status.ok()) return status;
  }

  MessageHeader stored = header;
  stored.attr |= ATTR_UMSGID_VALID;
  stored.umsgid = message.umsgid;
  std::array<uint8_t, MESSAGE_HEADER_SIZE> bytes;
  encode_message_header(stored, bytes.data());
  uint8_t hash[4];
  put_u32(hash, index_hash(stored));

  // A failed write may have written part of its bytes: each one is undone.
  const uint64_t header_at = uint64_t{message.ofs} + FRAME_HEADER_SIZE;
  const uint64_t hash_at = position * INDEX_RECORD_SIZE + index_offset::HASH;
  uint8_t old_hash[4];
  status = index_.read_exact(hash_at, old_hash, sizeof old_hash);
  if (!status.ok()) return status;
  ahead_size_ = 0;
  status = data_.write_at(header_at, bytes.data(), bytes.size());
  if (status.ok()) {
    status = index_.write_at(hash_at, hash, sizeof hash);
    if (!status.ok()) index_.write_at(hash_at, old_hash, sizeof old_hash);
  }
  if (!status.ok()) {
    data_.write_at(header_at, message.header_bytes.data(), message.header_bytes.size());
    return status;
  }
  message.header_bytes = bytes;
  return Status::success();
}

Status SquishArea::add_attributes(MessageLocation& message, uint32_t bits, uint32_t must_have, uint32_t must_lack,
                                  bool* selected) {
  *selected = false;
  LockGuard lock(data_);
  uint64_t position = 0;
  Status status = lock_message(lock, message, &position);
  if (!status.ok()) return status;
  // The header as stored now, read under the lock: another program may have
  // changed it since the caller read it, and every change of its stays.
  MessageLocation now;
  status = read_location(message.ofs, message.umsgid, &now, true);
  if (!status.ok()) return status;
  message.frame = now.frame;
  message.header_bytes = now.header_bytes;

  const uint32_t attr = get_u32(now.header_bytes.data() + message_header_offset::ATTR);
  if ((attr & must_have) != must_have || (attr & must_lack) != 0) return Status::success();
  *selected = true;
  const uint32_t next = attr | bits;
  if (next == attr) return Status::success();

  // Only the attribute dword is written, and the index hash when the new bits
  // change it; a failed write may have written part of its bytes: undone.
  MessageHeader header = decode_message_header(now.header_bytes.data());
  const uint32_t old_hash = index_hash(header);
  header.attr = next;
  const uint32_t new_hash = index_hash(header);
  uint8_t old_attr[4];
  uint8_t new_attr[4];
  put_u32(old_attr, attr);
  put_u32(new_attr, next);
  const uint64_t attr_at = uint64_t{message.ofs} + FRAME_HEADER_SIZE + message_header_offset::ATTR;
  ahead_size_ = 0;
  status = data_.write_at(attr_at, new_attr, sizeof new_attr);
  if (status.ok() && new_hash != old_hash) {
    const uint64_t hash_at = position * INDEX_RECORD_SIZE + index_offset::HASH;
    uint8_t stored_hash[4];
    uint8_t hash[4];
    put_u32(hash, new_hash);
    status = index_.read_exact(hash_at, stored_hash, sizeof stored_hash);
    if (status.ok()) {
      status = index_.write_at(hash_at, hash, sizeof hash);
      if (!status.ok()) index_.write_at(hash_at, stored_hash, sizeof stored_hash);
    }
  }
  if (!status.ok()) {
    data_.write_at(attr_at, old_attr, sizeof old_attr);
    *selected = false;
    return status;
  }
  std::memcpy(message.header_bytes.data() + message_header_offset::ATTR, new_attr, sizeof new_attr);
  return Status::success();
}

Status SquishArea::high_water(uint32_t* number) {
  commit();
  *number = 0;
  // The mark as stored now; readers do not lock.
  std::array<uint8_t, BASE_HEADER_SIZE> bytes;
  uint32_t stored = view_.high_water;
  if (read_base_header(&bytes).ok()) stored = get_u32(bytes.data() + base_offset::HIGH_WATER);
  if (stored == 0) return Status::success();
  Status status = load_index();
  if (!status.ok()) return status;
  // The highest number whose UMSGID is not above the mark.
  const auto past = std::upper_bound(index_cache_.begin(), index_cache_.end(), stored,
                                     [](uint32_t value, const IndexEntry& r) { return value < r.umsgid; });
  *number = static_cast<uint32_t>(past - index_cache_.begin());
  return Status::success();
}

Status SquishArea::set_high_water(uint32_t number) {
  commit();
  if (!writable()) return Status(StatusCode::read_only, base_path_ + " was opened read-only");
  if (number > count_) return Status(StatusCode::invalid_argument, base_path_ + " has no message " + std::to_string(number));
  uint32_t value = 0;
  if (number > 0) {
    Status status = load_index();
    if (!status.ok()) return status;
    if (number > index_cache_.size()) return Status(StatusCode::not_found, index_.path() + " no longer holds that record");
    value = index_cache_[number - 1].umsgid;
  }
  LockGuard lock(data_);
  Status status = lock_fresh(lock);
  if (!status.ok()) return status;
  uint8_t raw[4];
  put_u32(raw, value);
  status = data_.write_at(base_offset::HIGH_WATER, raw, sizeof raw);
  if (!status.ok()) {
    // It may have written part of the mark.
    data_.write_at(base_offset::HIGH_WATER, view_bytes_.data() + base_offset::HIGH_WATER, sizeof raw);
    return status;
  }
  view_.high_water = value;
  std::memcpy(view_bytes_.data() + base_offset::HIGH_WATER, raw, sizeof raw);
  return Status::success();
}

// ---------------------------------------------------------------- held lock

Status SquishArea::hold_lock() {
  commit();
  if (held_) return Status::success();
  if (!writable()) return Status(StatusCode::read_only, base_path_ + " was opened read-only");
  Status status = data_.lock_first_byte();
  if (!status.ok()) return status;
  bool changed = false;
  status = refresh_under_lock(&changed);
  if (!status.ok()) {
    data_.unlock_first_byte();
    return status;
  }
  held_ = true;
  ahead_size_ = 0;  // headers are read from the file from now on
  return Status::success();
}

void SquishArea::release_lock() {
  if (!held_) return;
  data_.unlock_first_byte();
  held_ = false;
}

Status SquishArea::find_umsgid(uint32_t umsgid, uint32_t* number) {
  commit();
  *number = 0;
  Status status = load_index();
  if (!status.ok()) return status;
  const auto found = std::lower_bound(index_cache_.begin(), index_cache_.end(), umsgid,
                                      [](const IndexEntry& r, uint32_t value) { return r.umsgid < value; });
  if (found != index_cache_.end() && found->umsgid == umsgid) {
    *number = static_cast<uint32_t>(found - index_cache_.begin()) + 1;
  }
  return Status::success();
}

Status SquishArea::sync() {
  commit();
  Status status = data_.sync();
  if (status.ok()) status = index_.sync();
  return status;
}

// ---------------------------------------------------------------- checking

Status check_area(const std::string& base_path) {
  File data;
  File index;
  Status status = File::open(base_path + ".sqd", File::Mode::read_only, &data);
  if (status.ok()) status = File::open(base_path + ".sqi", File::Mode::read_only, &index);
  if (!status.ok()) return status;
  auto bad = [](const File& file, const std::string& what) { return Status(StatusCode::corrupt, file.path() + ": " + what); };

  uint64_t data_size = 0;
  uint64_t index_size = 0;
  if (!(status = data.size(&data_size)).ok() || !(status = index.size(&index_size)).ok()) return status;
  if (data_size < BASE_HEADER_SIZE) return bad(data, "is shorter than its base header");
  uint8_t raw[BASE_HEADER_SIZE];
  status = data.read_exact(0, raw, sizeof raw);
  if (!status.ok()) return status;
  const BaseHeader h = decode_base_header(raw);
  if (h.len < BASE_HEADER_SIZE || h.sz_sqhdr != FRAME_HEADER_SIZE || h.num_msg != h.high_msg ||
      uint64_t{h.num_msg} > uint64_t{h.uid} + 1 || h.end_frame < BASE_HEADER_SIZE || h.end_frame > data_size) {
    return bad(data, "has a base header that breaks the format");
  }
  for (uint32_t link : {h.begin_frame, h.last_frame, h.free_frame, h.last_free_frame}) {
    if (!in_frame_area(link, h.end_frame)) return bad(data, "has a chain offset outside its frames");
  }
  if (index_size < uint64_t{h.num_msg} * INDEX_RECORD_SIZE) return bad(index, "is shorter than num_msg records");

  auto read_frame = [&](uint32_t ofs, FrameHeader* frame) -> Status {
    if (ofs < BASE_HEADER_SIZE || uint64_t{ofs} + FRAME_HEADER_SIZE > h.end_frame) {
      return bad(data, "links to " + std::to_string(ofs) + ", outside the frames");
    }
    uint8_t bytes[FRAME_HEADER_SIZE];
    Status s = data.read_exact(ofs, bytes, sizeof bytes);
    if (s.ok()) *frame = decode_frame_header(bytes);
    return s;
  };

  // The index: every record names a sound message frame, UMSGIDs rise.
  std::vector<uint32_t> offsets;
  offsets.reserve(h.num_msg);
  uint32_t previous_umsgid = 0;
  for (uint32_t n = 1; n <= h.num_msg; ++n) {
    uint8_t bytes[INDEX_RECORD_SIZE];
    status = index.read_exact(uint64_t{n - 1} * INDEX_RECORD_SIZE, bytes, sizeof bytes);
    if (!status.ok()) return status;
    const IndexRecord record = decode_index_record(bytes);
    if (n > 1 && record.umsgid <= previous_umsgid) return bad(index, "has UMSGIDs that do not rise at record " + std::to_string(n));
    previous_umsgid = record.umsgid;
    FrameHeader frame;
    status = read_frame(record.ofs, &frame);
    if (!status.ok()) return status;
    status = check_message_frame(data, record.ofs, frame, h.end_frame);
    if (!status.ok()) return status;
    uint8_t attr_and_id[4];
    status = data.read_exact(uint64_t{record.ofs} + FRAME_HEADER_SIZE + message_header_offset::ATTR, attr_and_id, 4);
    if (!status.ok()) return status;
    uint8_t id[4];
    status = data.read_exact(uint64_t{record.ofs} + FRAME_HEADER_SIZE + message_header_offset::UMSGID, id, 4);
    if (!status.ok()) return status;
    if ((get_u32(attr_and_id) & ATTR_UMSGID_VALID) != 0 && get_u32(id) != record.umsgid) {
      return bad(data, "holds a message whose UMSGID differs from its index record " + std::to_string(n));
    }
    offsets.push_back(record.ofs);
  }
  // The message chain runs through the index's frames in number order. The
  // last frame's next_frame may dangle at end_frame after a crashed append.
  uint32_t at = h.begin_frame;
  uint32_t prev = 0;
  for (uint32_t n = 0; n < h.num_msg; ++n) {
    if (at != offsets[n]) return bad(data, "has a message chain that leaves the index order at message " + std::to_string(n + 1));
    FrameHeader frame;
    status = read_frame(at, &frame);
    if (!status.ok()) return status;
    if (frame.prev_frame != prev) return bad(data, "has a broken prev_frame at " + std::to_string(at));
    prev = at;
    at = frame.next_frame;
    if (n + 1 == h.num_msg && at != 0 && at < h.end_frame) return bad(data, "has a message chain that goes on past last_frame");
  }
  if (h.num_msg == 0 ? (h.begin_frame != 0 || h.last_frame != 0) : prev != h.last_frame) {
    return bad(data, "has last_frame apart from the end of the message chain");
  }

  // The free chain, bounded by the number of frames the file can hold.
  const uint64_t max_steps = (uint64_t{h.end_frame} - BASE_HEADER_SIZE) / FRAME_HEADER_SIZE + 1;
  at = h.free_frame;
  prev = 0;
  for (uint64_t steps = 0; at != 0; ++steps) {
    if (steps >= max_steps) return bad(data, "has a cycle in its free chain");
    FrameHeader frame;
    status = read_frame(at, &frame);
    if (!status.ok()) return status;
    if (frame.id != FRAME_ID || frame.frame_type != FRAME_FREE) return bad(data, "has a free chain through a non-free frame");
    if (uint64_t{at} + FRAME_HEADER_SIZE + frame.frame_length > h.end_frame) return bad(data, "has a free frame past end_frame");
    if (frame.prev_frame != prev) return bad(data, "has a broken prev_frame in its free chain");
    prev = at;
    at = frame.next_frame;
  }
  if (prev != h.last_free_frame) return bad(data, "has last_free_frame apart from the end of the free chain");
  return Status::success();
}

}  // namespace tobrane::squish
