#include "qwk/import.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "file/file.h"
#include "msgbase/session.h"
#include "qwk/console.h"
#include "qwk/dates.h"
#include "qwk/fields.h"
#include "qwk/layout.h"
#include "qwk/packet_reader.h"

namespace tobrane {

namespace {

constexpr const char* MESSAGE_FILE = "MESSAGES.DAT";

// When the file's size is unknown (not a regular file), a body grows by at
// most this much per read, so a block count the data does not back up
// cannot make us allocate far beyond what actually arrives.
constexpr std::size_t BODY_READ_STEP = 64 * 1024;

// Messages whose texts wait for a result, at most: beyond it the area's group
// is committed, so that a long run of messages with results at once (an
// unconfigured conference, say) behind a queued one keeps memory bounded.
constexpr std::size_t MAX_WAITING = 1024;

// What the import carries from one message to the next: the area of the
// conference in hand stays open while its messages follow.
struct ImportState {
  explicit ImportState(Session& run_session) : session(run_session) {}

  Session& session;                      // where its areas are opened
  AreaPtr current_area;                  // empty until a configured conference comes
  uint16_t current_conference = 0xFFFF;  // the conference selected last
  std::string current_path;              // of current_area
  // Results of queued messages, in order, not yet reported.
  std::vector<StatusCode> results;
  // Areas another program kept locked past the lock wait: their further
  // messages in this run fail at once, those of busy_areas as not written,
  // those of unopened_areas (the lock was needed to open them) as not opened.
  std::vector<std::string> busy_areas;
  std::vector<std::string> unopened_areas;
  // The arrival stamp of the clock's second arrival_second, made once a
  // second: the local time's breakdown costs more than the rest of a header.
  std::time_t arrival_second = static_cast<std::time_t>(-1);
  MsgStamp arrival{};
};

// The steps of a message's way into its area. A message that fails is
// reported by the step it failed at.
enum class StoreStep {
  find_area,       // the area list's entry for its conference
  open_area,       // its area opened, or made
  create_message,  // a new message made in the area's group
  write_message,   // the group committed
};

// What became of a message: the status of the step it got to, ok when it was
// stored. A queued message's status comes with its group's commit.
struct StoreResult {
  StoreStep step = StoreStep::write_message;
  StatusCode status = StatusCode::ok;
  bool queued = false;

  // A failure is never taken for a message stored, whatever status came.
  static StoreResult failed(StoreStep step, StatusCode status) {
    return {step, status == StatusCode::ok ? StatusCode::io_error : status, false};
  }
  static StoreResult waiting() { return {StoreStep::write_message, StatusCode::ok, true}; }
};

// Sends one message, length bytes of text (its terminator included) with
// CR line ends, to the area of the header's conference, opening that area
// into state.current_area when the conference changes (which commits what the
// area before holds). A null text is one that did not fit in memory. Writes
// no text.
StoreResult submit_message(ImportState& state, const QwkHeader& header, const char* text, std::size_t length,
                           const AreaList& areas);

// A header field, trimmed, into a NUL-terminated text field of the message.
template <std::size_t N>
void copy_field(char (&to)[N], const QwkHeader& header, QwkField from) {
  const uint8_t* bytes = header.field(from);
  const std::size_t length = std::min(trimmed_length(bytes, from.width), N - 1);
  std::memcpy(to, bytes, length);
  to[length] = '\0';
}

const AreaEntry* find_area(const AreaList& areas, uint16_t conference) {
  // A configured number outside 0..65535 can never equal a conference.
  for (const AreaEntry& entry : areas) {
    if (entry.number == conference) return &entry;
  }
  return nullptr;
}

// Reads up to want body bytes into body, but never more than the rest of the
// file (remaining, or -1 when unknown) can fill. Returns the bytes read;
// body's size afterwards is more than that, with room for a terminator.
// Throws std::bad_alloc when the body does not fit in memory.
std::size_t read_body(PacketReader& packet, std::size_t want, int64_t remaining, std::vector<uint8_t>& body,
                      bool* nul) {
  std::size_t step_limit = BODY_READ_STEP;
  if (remaining >= 0) {
    want = std::min<uint64_t>(want, static_cast<uint64_t>(remaining));
    step_limit = want;
  }
  // A larger body than the last one is made anew, not grown from it: never
  // two large bodies in memory at once.
  if (std::min(want, step_limit) + 1 > body.capacity()) body = {};
  std::size_t got = 0;
  while (got < want) {
    const std::size_t step = std::min(want - got, step_limit);
    if (body.size() < got + step + 1) body.resize(got + step + 1);
    const std::size_t read = packet.read_body(body.data() + got, step, nul);
    got += read;
    if (read < step) break;
  }
  return got;
}

// The text of a message that failed at step.
void report_failure(std::FILE* err, StoreStep step, uint16_t conference) {
  const int number = conference;
  switch (step) {
    case StoreStep::find_area:
      std::fprintf(err, "Error: Area #%d not in CFG file\n", number);
      break;
    case StoreStep::open_area:
      std::fprintf(err, "Error: Can't open area #%d\n", number);
      break;
    case StoreStep::create_message:
      std::fprintf(err, "Error: Can't create message in area #%d\n", number);
      break;
    case StoreStep::write_message:
      std::fprintf(err, "Error: Can't write message in area #%d\n", number);
      break;
  }
}

// Takes the results the area in hand has for its queued messages; an area
// another program kept locked past the wait is noted, so that its further
// messages in this run fail at once.
void collect_results(ImportState& state) {
  if (!state.current_area) return;
  const std::size_t known = state.results.size();
  take_results(*state.current_area, state.results);
  const bool busy = std::find(state.results.begin() + static_cast<std::ptrdiff_t>(known), state.results.end(),
                              StatusCode::busy) != state.results.end();
  if (busy && std::find(state.busy_areas.begin(), state.busy_areas.end(), state.current_path) == state.busy_areas.end()) {
    state.busy_areas.push_back(state.current_path);
  }
}

// Closes the area in hand, after committing what it holds queued.
void close_current_area(ImportState& state) {
  if (!state.current_area) return;
  commit_messages(*state.current_area);
  collect_results(state);
  close_area(state.current_area);
}

// The arrival stamp of a message read now.
MsgStamp arrival_stamp(ImportState& state) {
  const std::time_t now = std::time(nullptr);
  if (now != state.arrival_second || now == static_cast<std::time_t>(-1)) {
    state.arrival = current_stamp(now);
    state.arrival_second = now;
  }
  return state.arrival;
}

// Makes the stored header of a message from its QWK header, arriving at arrived.
MessageHeader stored_header(const QwkHeader& header, MsgStamp arrived) {
  MessageHeader stored{};
  const uint8_t status = *header.field(qwk_field::STATUS);
  if (status == '*' || status == '+') stored.attr = ATTR_PRIVATE;
  copy_field(stored.from, header, qwk_field::FROM);
  copy_field(stored.to, header, qwk_field::TO);
  copy_field(stored.subject, header, qwk_field::SUBJECT);
  stored.date_written = parse_qwk_date(header);
  stored.date_arrived = arrived;
  // After both stamps: a repaired month reaches date_written as well.
  format_fts_date(stored.fts_date, stored.date_written);
  return stored;
}


StoreResult submit_message(ImportState& state, const QwkHeader& header, const char* text, std::size_t length,
                           const AreaList& areas) {
  const uint16_t conference = header.conference();
  const AreaEntry* entry = find_area(areas, conference);
  if (entry == nullptr) return StoreResult::failed(StoreStep::find_area, StatusCode::not_found);
  // Another program keeps this area locked: no message waits for it again.
  if (std::find(state.busy_areas.begin(), state.busy_areas.end(), entry->path) != state.busy_areas.end()) {
    return StoreResult::failed(StoreStep::write_message, StatusCode::busy);
  }
  if (std::find(state.unopened_areas.begin(), state.unopened_areas.end(), entry->path) != state.unopened_areas.end()) {
    return StoreResult::failed(StoreStep::open_area, StatusCode::busy);
  }

  if (conference != state.current_conference || !state.current_area) {
    state.current_conference = conference;
    close_current_area(state);
    // A failed open leaves the slot empty, so the next message of this
    // conference tries again.
    StatusCode why = StatusCode::ok;
    state.current_area = open_area(state.session, entry->path.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH, &why);
    if (!state.current_area) {
      if (why == StatusCode::busy) state.unopened_areas.push_back(entry->path);
      return StoreResult::failed(StoreStep::open_area, why);
    }
    state.current_path = entry->path;
  }
  // No room for the text in memory: no new message could be made.
  if (text == nullptr) return StoreResult::failed(StoreStep::create_message, StatusCode::out_of_memory);

  const MessageHeader stored = stored_header(header, arrival_stamp(state));
  if (length > std::numeric_limits<uint32_t>::max()) {
    const bool created = open_message(*state.current_area, OPEN_CREATE, 0) != nullptr;
    return StoreResult::failed(created ? StoreStep::write_message : StoreStep::create_message, StatusCode::too_large);
  }
  const auto length32 = static_cast<uint32_t>(length);
  const StatusCode queued = queue_message(*state.current_area, &stored, text, length32, 0, nullptr);
  if (queued != StatusCode::ok) return StoreResult::failed(StoreStep::create_message, queued);
  return StoreResult::waiting();
}

// Room for a text of size bytes in the group of the area in hand, when the
// message goes there and is queued (submit_message); nullptr otherwise. A
// conference's first message is never read there: its area is opened (or
// made) only once the whole message was read.
char* room_in_current_area(ImportState& state, const QwkHeader& header, std::size_t size) {
  if (!state.current_area || header.conference() != state.current_conference) return nullptr;
  if (std::find(state.busy_areas.begin(), state.busy_areas.end(), state.current_path) != state.busy_areas.end()) {
    return nullptr;
  }
  if (size > std::numeric_limits<uint32_t>::max()) return nullptr;
  return queue_room(*state.current_area, static_cast<uint32_t>(size));
}


// The texts of the import, each written once the result of its message is
// known: a count on the screen always means a message that is stored or
// reported. Messages come in packet order; a queued one holds up those behind.
class ImportOutput {
 public:
  ImportOutput(std::FILE* out, std::FILE* err) : out_(out), err_(err), pacer_(err) {}

  int errors() const { return errors_; }
  std::size_t waiting() const { return waiting_.size(); }

  // A message read from the packet, with its result.
  void message(uint16_t conference, StoreResult result) {
    Waiting w;
    w.heading = conference != conference_shown_;
    if (w.heading) {
      conference_shown_ = conference;
      count_in_area_ = 1;
    } else {
      ++count_in_area_;
    }
    w.conference = conference;
    w.count = count_in_area_;
    w.result = result;
    waiting_.push_back(w);
  }

  // A header block that is not one, reported on standard output.
  void header_error() {
    Waiting w;
    w.header_error = true;
    waiting_.push_back(w);
  }

  // Takes the results of queued messages, in order, and writes every text
  // whose turn has come.
  void settle(ImportState& state) {
    std::size_t used = 0;
    for (; used < state.results.size() && first_queued_ < waiting_.size(); ++first_queued_) {
      Waiting& w = waiting_[first_queued_];
      if (w.result.queued) {
        w.result.status = state.results[used++];
        w.result.queued = false;
      }
    }
    state.results.erase(state.results.begin(), state.results.begin() + static_cast<std::ptrdiff_t>(used));
    while (!waiting_.empty() && !waiting_.front().result.queued) {
      write(waiting_.front());
      waiting_.pop_front();
      if (first_queued_ > 0) --first_queued_;
    }
    pacer_.tick();
  }

  // Before a fatal text and at the end.
  void flush() { pacer_.flush(); }

 private:
  struct Waiting {
    bool header_error = false;
    bool heading = false;  // the first message of a run of its conference
    uint16_t conference = 0;
    int count = 0;
    StoreResult result;
  };

  void write(const Waiting& w) {
    if (w.header_error) {
      // Not counted; what came before it goes out first.
      pacer_.flush();
      std::fputs("Error: Error in message header, skipping message.\n", out_);
      return;
    }
    if (w.heading) std::fprintf(err_, "\nArea %-5d: ", static_cast<int>(w.conference));
    write_count(err_, w.count);
    if (w.result.status != StatusCode::ok) {
      report_failure(err_, w.result.step, w.conference);
      ++errors_;
    }
  }

  std::FILE* out_;
  std::FILE* err_;
  ConsolePacer pacer_;
  std::deque<Waiting> waiting_;
  std::size_t first_queued_ = 0;  // waiting_ before it hold no queued message
  uint16_t conference_shown_ = 0;  // an ordinary conference number, not "none"
  int count_in_area_ = 0;
  int errors_ = 0;
};

// A message's text as read from the packet: where it lies (null when the
// body does not fit in memory) and its length with the terminator, and the
// bytes the packet gave.
struct MessageText {
  const char* text = nullptr;
  std::size_t length = 0;
  std::size_t got = 0;
  bool nul = false;  // a NUL came among the bytes, where the text ends
};

// Reads the body of the message whose header is in hand, want bytes of which
// the file holds remaining (-1: not known).
MessageText read_message_text(ImportState& state, PacketReader& packet, const QwkHeader& header, std::size_t want,
                              int64_t remaining, std::vector<uint8_t>& body) {
  const std::size_t at_most = remaining >= 0 ? std::min<uint64_t>(want, static_cast<uint64_t>(remaining)) : want;
  MessageText message;
  // The body came decoded. Blocks the file does not hold count as blanks:
  // trimming the part that came gives the same text, and a body missing
  // entirely is all blanks. The terminator is stored with the text. The
  // decoding noted any NUL, so a text without one is not searched again.
  const auto make_text = [&](uint8_t* bytes) {
    if (message.got == 0) bytes[0] = QWK_BLANK;
    const std::size_t width = std::max<std::size_t>(message.got, 1);
    message.length = message.nul ? trimmed_length(bytes, width) : blank_trimmed_length(bytes, width);
    bytes[message.length] = 0;
    message.text = reinterpret_cast<const char*>(bytes);
    ++message.length;
  };
  // A message for the area in hand is read straight into its group, where
  // it is written from; any other into the body buffer.
  if (char* room = room_in_current_area(state, header, std::max<std::size_t>(at_most, 1) + 1)) {
    auto* bytes = reinterpret_cast<uint8_t*>(room);
    message.got = packet.read_body(bytes, at_most, &message.nul);
    make_text(bytes);
  } else {
    try {
      message.got = read_body(packet, want, remaining, body, &message.nul);
      if (message.got == 0) body.resize(2);
      make_text(body.data());
    } catch (const std::bad_alloc&) {
      body = {};
      message.got = packet.skip(at_most);
    }
  }
  return message;
}

// Hands the message to its area and its result to the output; the area's
// group is committed early when too many results wait for it.
void store_message(ImportState& state, ImportOutput& output, const QwkHeader& header, const MessageText& message,
                   const AreaList& areas) {
  const StoreResult result = submit_message(state, header, message.text, message.length, areas);
  output.message(header.conference(), result);
  collect_results(state);
  if (output.waiting() >= MAX_WAITING && state.current_area) {
    commit_messages(*state.current_area);
    collect_results(state);
  }
  output.settle(state);
}

void print_totals(std::FILE* err, int messages_read, int errors, std::time_t start) {
  const std::time_t end = std::time(nullptr);
  std::fprintf(err, "\n\nTotal # of messages: %d\nErrors: %d\n", messages_read, errors);
  long long elapsed = static_cast<long long>(end - start);
  if (elapsed <= 0) elapsed = 1;  // within the same second (or a clock stepped back)
  std::fprintf(err, "Speed: %d Msgs/s\n\n", static_cast<int>(messages_read / elapsed));
}

}  // namespace

ExitCode import_messages(Session& session, std::FILE* file, int64_t file_size, const AreaList& areas, std::FILE* out,
                         std::FILE* err) {
  const std::time_t start = std::time(nullptr);
  ImportState state(session);
  ImportOutput output(out, err);
  PacketReader packet(file);
  QwkHeader header;
  std::vector<uint8_t> body;  // reused from message to message; the text is decoded into it
  int messages_read = 0;
  int64_t consumed = 0;

  // Everything queued is committed and reported before the run ends.
  auto finish = [&]() {
    close_current_area(state);
    output.settle(state);
  };
  auto read_failed = [&]() {
    finish();
    output.flush();
    std::fputs("Fatal Error: Can't read MESSAGES.DAT\n", err);
    output.flush();
    return EXIT_FATAL;
  };

  // The packet header block is not interpreted.
  if (packet.read_block(header.block.data())) {
    consumed += QWK_BLOCK_SIZE;
    for (;;) {
      // A trailing part shorter than a block is ignored.
      if (!packet.read_block(header.block.data())) break;
      consumed += QWK_BLOCK_SIZE;

      const uint8_t* blocks_field = header.field(qwk_field::BLOCKS);
      const long blocks = parse_qwk_number(std::string_view(
          reinterpret_cast<const char*>(blocks_field), trimmed_length(blocks_field, qwk_field::BLOCKS.width)));
      if (blocks < 2) {
        // The very next block is taken as the next header.
        output.header_error();
        output.settle(state);
        continue;
      }

      const std::size_t want = static_cast<std::size_t>(blocks - 1) * QWK_BLOCK_SIZE;
      const int64_t remaining = file_size < 0 ? -1 : std::max<int64_t>(file_size - consumed, 0);
      const MessageText message = read_message_text(state, packet, header, want, remaining, body);
      if (message.got < want && packet.failed()) return read_failed();
      consumed += static_cast<int64_t>(message.got);

      ++messages_read;
      store_message(state, output, header, message, areas);
    }
  }
  if (packet.failed()) return read_failed();
  finish();

  print_totals(err, messages_read, output.errors(), start);
  output.flush();
  return output.errors() != 0 ? EXIT_SOME_ERRORS : EXIT_OK;
}

ExitCode run_import(Session& session, const AreaList& areas, std::FILE* out, std::FILE* err) {
  StreamPtr file;
  uint64_t file_size = 0;
  if (!open_read_stream(MESSAGE_FILE, &file, &file_size, &session.files).ok()) {
    std::fputs("Fatal Error: Can't open MESSAGES.DAT\n", err);
    return EXIT_FATAL;
  }
  // The reader makes large reads itself: a buffer of the stream's own would
  // only copy them once more.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);

  return import_messages(session, file.get(), static_cast<int64_t>(file_size), areas, out, err);
}

}  // namespace tobrane
