#include "config/area_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "file/file.h"

namespace tobrane {

namespace {

// Lines are taken in pieces of at most this many characters; the rest of a
// longer line is read as lines of its own.
constexpr std::size_t MAX_PIECE = 199;
constexpr std::size_t MAX_PACKET_ID = 8;
constexpr char END_OF_FILE_MARK = 0x1A;

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// Reads the whole file as text: a CR directly before an LF is part of the
// line end, and a 0x1A that is the file's last byte marks its end.
bool read_text(std::FILE* file, std::string& text) {
  std::string raw;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) raw.append(buffer, got);
  if (std::ferror(file)) return false;
  if (!raw.empty() && raw.back() == END_OF_FILE_MARK) raw.pop_back();
  text.clear();
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  return true;
}

// The next field of line from pos, or an empty string when there is none.
std::string next_field(const std::string& line, std::size_t& pos) {
  while (pos < line.size() && is_separator(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !is_separator(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

}  // namespace

bool parse_area_number(const std::string& field, int32_t& number) {
  std::size_t i = 0;
  while (i < field.size() && (field[i] == '\v' || field[i] == '\f' || field[i] == '\r' || field[i] == '\n')) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  if (i >= field.size() || field[i] < '0' || field[i] > '9') return false;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    if (!overflow) {
      value = value * 10 + static_cast<uint64_t>(field[i] - '0');
      if (value > UINT32_MAX) overflow = true;
    }
  }
  uint32_t bits = overflow ? UINT32_MAX : static_cast<uint32_t>(value);
  if (negative && !overflow) bits = 0u - bits;
  number = static_cast<int32_t>(bits);
  return true;
}

void trim_line(std::string& line) {
  std::size_t first = 0;
  while (first < line.size() && is_separator(line[first])) ++first;
  std::size_t end = line.size();
  while (end > 0 && (is_separator(line[end - 1]) || line[end - 1] == '\n')) --end;
  if (end <= first) {
    line.clear();
    return;
  }
  line = line.substr(first, end - first);
}

LoadAreasResult load_areas(AreaList& areas, const char* file_name, FileEnv& env) {
  // Only a regular file is read: a directory, FIFO or device cannot be opened.
  StreamPtr file;
  if (!open_read_stream(file_name, &file, nullptr, &env).ok()) return LOAD_AREAS_CANT_OPEN;
  std::string text;
  // A read error ends the reading like the end of the file: what was read
  // before it is all the configuration there is.
  read_text(file.get(), text);
  file.reset();

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && end - pos < MAX_PIECE && text[end] != '\n') ++end;
    if (end < text.size() && end - pos < MAX_PIECE && text[end] == '\n') ++end;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    // A NUL inside a line ends its text.
    line.resize(std::strlen(line.c_str()));

    trim_line(line);
    if (line.empty() || line[0] == ';') continue;

    std::size_t at = 0;
    AreaEntry entry;
    if (!parse_area_number(next_field(line, at), entry.number)) return LOAD_AREAS_ILLEGAL;
    entry.path = next_field(line, at);
    if (entry.path.empty()) return LOAD_AREAS_ILLEGAL;
    entry.packet_id = next_field(line, at);
    if (entry.packet_id.empty()) return LOAD_AREAS_ILLEGAL;
    entry.packet_id.resize(std::min(entry.packet_id.size(), MAX_PACKET_ID));
    // The packet id names the reply file in the current directory; a
    // directory separator would write it elsewhere.
    if (entry.packet_id.find_first_of("/\\") != std::string::npos) return LOAD_AREAS_ILLEGAL;
    areas.push_back(std::move(entry));
  }
  return LOAD_AREAS_OK;
}

void free_areas(AreaList& areas) { areas.clear(); }

}  // namespace tobrane
