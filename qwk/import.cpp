#include "qwk/import.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include "msgbase/file.h"
#include "qwk/dates.h"
#include "qwk/layout.h"

namespace tobrane {

namespace {

constexpr const char* MESSAGE_FILE = "MESSAGES.DAT";
constexpr int IMPORT_OK = 0;
constexpr int IMPORT_ERRORS = 1;
constexpr int IMPORT_FATAL = 2;

// When the file's size is unknown (not a regular file), a body grows by at
// most this much per read, so a block count the data does not back up
// cannot make us allocate far beyond what actually arrives.
constexpr std::size_t BODY_READ_STEP = 64 * 1024;

// The read buffer of MESSAGES.DAT: large reads, as a copy program makes them.
constexpr std::size_t PACKET_BUFFER_SIZE = 256 * 1024;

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
// body's size afterwards is at least that.
std::size_t read_body(std::FILE* file, std::size_t want, int64_t remaining, std::vector<uint8_t>& body) {
  std::size_t step_limit = BODY_READ_STEP;
  if (remaining >= 0) {
    want = std::min<uint64_t>(want, static_cast<uint64_t>(remaining));
    step_limit = want;
  }
  std::size_t got = 0;
  while (got < want) {
    const std::size_t step = std::min(want - got, step_limit);
    if (body.size() < got + step) body.resize(got + step);
    const std::size_t read = std::fread(body.data() + got, 1, step, file);
    got += read;
    if (read < step) break;
  }
  return got;
}

void report_store_result(std::FILE* err, int result, uint16_t conference) {
  const int number = conference;
  switch (result) {
    case STORE_NOT_CONFIGURED:
      std::fprintf(err, "Error: Area #%d not in CFG file\n", number);
      break;
    case STORE_CANT_OPEN_AREA:
      std::fprintf(err, "Error: Can't open area #%d\n", number);
      break;
    case STORE_CANT_CREATE:
      std::fprintf(err, "Error: Can't create message in area #%d\n", number);
      break;
    case STORE_CANT_WRITE:
      std::fprintf(err, "Error: Can't write message in area #%d\n", number);
      break;
    default:
      break;
  }
}

}  // namespace

int store_message(ImportState& state, const QwkHeader& header, const std::string& text, const AreaList& areas) {
  const uint16_t conference = header.conference();
  const AreaEntry* entry = find_area(areas, conference);
  if (entry == nullptr) return STORE_NOT_CONFIGURED;

  if (conference != state.current_conference || !state.current_area) {
    state.current_conference = conference;
    if (state.current_area) close_area(state.current_area);
    // A failed open leaves the slot empty, so the next message of this
    // conference tries again.
    state.current_area = open_area(entry->path.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    if (!state.current_area) return STORE_CANT_OPEN_AREA;
  }

  MessagePtr message = open_message(*state.current_area, OPEN_CREATE, 0);
  if (!message) return STORE_CANT_CREATE;

  MessageHeader stored{};
  const uint8_t status = *header.field(qwk_field::STATUS);
  if (status == '*' || status == '+') stored.attr = ATTR_PRIVATE;
  copy_field(stored.from, header, qwk_field::FROM);
  copy_field(stored.to, header, qwk_field::TO);
  copy_field(stored.subject, header, qwk_field::SUBJECT);

  stored.date_written = parse_qwk_date(header);
  stored.date_arrived = current_stamp();
  // After both stamps: a repaired month reaches date_written as well.
  format_fts_date(stored.fts_date, stored.date_written);

  // The terminator is stored with the text.
  uint16_t write_status = 1;
  if (text.size() < std::numeric_limits<uint32_t>::max()) {
    const auto length = static_cast<uint32_t>(text.size() + 1);
    write_status = write_message(*message, 0, &stored, text.c_str(), length, length, 0, nullptr);
  }
  close_message(message);
  return write_status == 0 ? STORE_OK : STORE_CANT_WRITE;
}

int import_messages(std::FILE* file, int64_t file_size, const AreaList& areas, std::FILE* out, std::FILE* err) {
  const std::time_t start = std::time(nullptr);
  ImportState state;
  QwkHeader header;
  std::vector<uint8_t> body;  // reused from message to message
  std::string text;           // likewise
  int messages_read = 0;
  int errors = 0;
  int count_in_area = 0;
  uint16_t conference_shown = 0;  // an ordinary conference number, not "none"
  int64_t consumed = 0;

  auto read_failed = [&]() {
    close_area(state.current_area);
    std::fputs("Fatal Error: Can't read MESSAGES.DAT\n", err);
    return IMPORT_FATAL;
  };

  // The packet header block is not interpreted.
  if (read_block(file, header.block.data())) {
    consumed += QWK_BLOCK_SIZE;
    for (;;) {
      // A trailing part shorter than a block is ignored.
      if (!read_block(file, header.block.data())) break;
      consumed += QWK_BLOCK_SIZE;

      const long blocks = parse_qwk_number(trim_field(header.field(qwk_field::BLOCKS), qwk_field::BLOCKS.width));
      if (blocks < 2) {
        // Not counted; the very next block is taken as the next header.
        std::fflush(err);  // what came before it goes out first
        std::fputs("Error: Error in message header, skipping message.\n", out);
        continue;
      }

      const std::size_t want = static_cast<std::size_t>(blocks - 1) * QWK_BLOCK_SIZE;
      const int64_t remaining = file_size < 0 ? -1 : std::max<int64_t>(file_size - consumed, 0);
      std::size_t got = read_body(file, want, remaining, body);
      if (got < want && std::ferror(file)) return read_failed();
      consumed += static_cast<int64_t>(got);
      // Blocks the file does not hold count as blanks: trimming the part that
      // came gives the same text, and a body missing entirely is all blanks.
      if (got == 0) {
        if (body.empty()) body.resize(1);
        body[0] = QWK_BLANK;
        got = 1;
      }
      text.assign(reinterpret_cast<const char*>(body.data()), trimmed_length(body.data(), got));
      decode_line_ends(text);

      ++messages_read;
      const uint16_t conference = header.conference();
      if (conference != conference_shown) {
        conference_shown = conference;
        count_in_area = 1;
        std::fprintf(err, "\nArea %-5d: ", static_cast<int>(conference));
      } else {
        ++count_in_area;
      }
      std::fprintf(err, "%-5d%c%c%c%c%c", count_in_area, 8, 8, 8, 8, 8);
      std::fflush(err);

      const int result = store_message(state, header, text, areas);
      if (result != STORE_OK) {
        report_store_result(err, result, conference);
        ++errors;
      }
    }
  }
  if (std::ferror(file)) return read_failed();

  const std::time_t end = std::time(nullptr);
  std::fprintf(err, "\n\nTotal # of messages: %d\nErrors: %d\n", messages_read, errors);
  long long elapsed = static_cast<long long>(end - start);
  if (elapsed <= 0) elapsed = 1;  // within the same second (or a clock stepped back)
  std::fprintf(err, "Speed: %d Msgs/s\n\n", static_cast<int>(messages_read / elapsed));

  close_area(state.current_area);
  return errors != 0 ? IMPORT_ERRORS : IMPORT_OK;
}

int run_import(const AreaList& areas) {
  // The C library ignores a size given without a buffer. Declared first, the
  // buffer outlives the stream that uses it.
  std::vector<char> buffer(PACKET_BUFFER_SIZE);
  StreamPtr file;
  uint64_t file_size = 0;
  if (!open_read_stream(MESSAGE_FILE, &file, &file_size).ok()) {
    std::fputs("Fatal Error: Can't open MESSAGES.DAT\n", stderr);
    return IMPORT_FATAL;
  }
  std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());

  return import_messages(file.get(), static_cast<int64_t>(file_size), areas, stdout, stderr);
}

}  // namespace tobrane
