// The OUT command: the scan that drives the export. Each configured area is
// scanned from its high-water mark to its last message; the messages that
// are due (qwk/due.h) go out in groups (qwk/export_group.h) into the reply
// file of the area's packet id (qwk/reply_file.h), and the area's mark moves
// to its message count. Before anything else, every journal an interrupted
// run left in the folder is settled (qwk/settle.h).
#include "qwk/export.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file/file.h"
#include "msgbase/session.h"
#include "qwk/console.h"
#include "qwk/due.h"
#include "qwk/export_group.h"
#include "qwk/reply_file.h"
#include "qwk/settle.h"

namespace tobrane {

namespace {

constexpr int EXPORT_OK = 0;
constexpr int EXPORT_SOME_ERRORS = 1;
constexpr int EXPORT_FATAL = 2;

class Exporter {
 public:
  Exporter(Session& session, std::FILE* err) : session_(session), err_(err), pacer_(err) {}
  int run(const AreaList& areas);

 private:
  bool settle_left_journals(const AreaList& areas);
  ReplyFile* take_reply(const std::string& packet_id);
  ReplyFile* prepared_reply(const AreaEntry& entry, uint32_t number);
  Outcome export_area(const AreaEntry& entry);
  Outcome scan_area(const AreaEntry& entry, AreaHandle& area, uint32_t first, AreaScan& scan);
  bool scan_message(AreaHandle& area, uint32_t number, AreaScan& scan, ExportGroup& group);

  Session& session_;
  std::FILE* err_;
  ConsolePacer pacer_;
  ExportTally tally_;
  std::vector<std::unique_ptr<ReplyFile>> replies_;  // every reply file this run took
};

int Exporter::run(const AreaList& areas) {
  if (!settle_left_journals(areas)) return EXPORT_FATAL;
  for (const AreaEntry& entry : areas) {
    if (export_area(entry) == Outcome::fatal) return EXPORT_FATAL;
  }
  // Every group is marked and on the disk: the journals are cleared, and
  // then removed with their files' locks.
  for (const auto& reply : replies_) reply->journal().clear();
  replies_.clear();
  std::fprintf(err_, "\n\nMessages exported: %d, Errors: %d\n", static_cast<int>(tally_.exported), tally_.errors);
  return tally_.errors != 0 ? EXPORT_SOME_ERRORS : EXPORT_OK;
}

// An interrupted run may have left replies in flight: every journal in the
// folder is settled before anything else, whichever packet id it belongs to,
// named in the configuration or no longer.
bool Exporter::settle_left_journals(const AreaList& areas) {
  std::vector<std::string> names;
  if (!list_folder(".", &names).ok()) {
    // A folder that cannot be listed: at least the configured ones.
    for (const AreaEntry& entry : areas) names.push_back(ReplyJournal::name_for(ReplyFile::reply_name(entry.packet_id)));
  }
  std::sort(names.begin(), names.end());
  const std::string suffix = ReplyJournal::name_for(ReplyFile::reply_name(""));
  for (const std::string& name : names) {
    // Only a name this program makes: up to 8 characters, then ".MSG.journal".
    if (name.size() <= suffix.size() || name.size() > suffix.size() + PACKET_ID_LENGTH ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string packet_id = name.substr(0, name.size() - suffix.size());
    File probe;
    if (File::open(name, File::Mode::read_only, &probe, nullptr, &session_.files).code() == StatusCode::not_found) {
      continue;
    }
    probe.close();
    if (take_reply(packet_id) == nullptr) {
      std::fprintf(err_, "Fatal Error: Can't open %s\n", ReplyFile::reply_name(packet_id).c_str());
      return false;
    }
  }
  return true;
}

// The reply file of packet_id, taken (locked, its journal settled) once per
// run; null when it cannot be had.
ReplyFile* Exporter::take_reply(const std::string& packet_id) {
  const std::string name = ReplyFile::reply_name(packet_id);
  // The same file under another name (a folder that ignores case) is the
  // same reply file too: a second lock on it would wait for our own.
  for (const auto& reply : replies_) {
    if (reply->name() == name || reply->file().still_at(name)) return reply.get();
  }
  auto reply = std::make_unique<ReplyFile>();
  if (!reply->take(packet_id, &session_.files) || !settle(session_, *reply)) return nullptr;
  replies_.push_back(std::move(reply));
  return replies_.back().get();
}

// The area's reply file, ready to be added to, at its first group (number
// is the message that starts it); null, with the fatal error printed, when
// there is no safe place to write.
ReplyFile* Exporter::prepared_reply(const AreaEntry& entry, uint32_t number) {
  ReplyFile* reply = take_reply(entry.packet_id);
  if (reply != nullptr && (reply->prepared() || reply->prepare(entry.packet_id))) return reply;
  write_count(err_, static_cast<int>(number));
  const std::string name = reply != nullptr ? reply->name() : ReplyFile::reply_name(entry.packet_id);
  std::fprintf(err_, "Fatal Error: Can't open %s\n", name.c_str());
  return nullptr;
}

Outcome Exporter::export_area(const AreaEntry& entry) {
  AreaPtr area = open_area(session_, entry.path.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  if (!area) {
    std::fprintf(err_, "Error: Can't open area #%d\n", entry.number);
    ++tally_.errors;
    return Outcome::go_on;
  }
  const uint32_t count = area->message_count;
  if (count == 0) {
    std::fprintf(err_, "Info: Area #%d is empty\n", entry.number);
    return Outcome::go_on;
  }
  const uint32_t mark = get_high_water(*area);
  if (mark == count) {
    std::fprintf(err_, "Info: No Messages to process in Area #%d\n", entry.number);
    return Outcome::go_on;
  }
  // The message bearing the mark is read again; being marked, it is passed over.
  const uint32_t first = mark == 0 ? 1 : mark;
  std::fprintf(err_, "Area #%d: %d-", entry.number, static_cast<int>(first));
  AreaScan scan;
  if (scan_area(entry, *area, first, scan) == Outcome::fatal) return Outcome::fatal;
  std::fputs("\n", err_);
  if (!scan.left_behind && !scan.ended) set_high_water(*area, count);
  return Outcome::go_on;
}

// Reads without the lock until a message looks due; a piece of the group
// under the lock starts there and decides afresh. The group is marked when
// it is full and at the area's end.
Outcome Exporter::scan_area(const AreaEntry& entry, AreaHandle& area, uint32_t first, AreaScan& scan) {
  const uint32_t count = area.message_count;
  ReplyFile* reply = nullptr;  // taken at the area's first group
  ExportGroup group(err_, pacer_, tally_);
  // 64-bit, so that a count of 4294967295 still ends the loop.
  for (uint64_t number = first;;) {
    if (number > count || scan.ended || (group.pending() && group.full())) {
      if (!group.pending()) break;
      if (group.mark(area, scan, &number) == Outcome::fatal) return Outcome::fatal;
      continue;
    }
    if (!scan_message(area, static_cast<uint32_t>(number), scan, group)) {
      ++number;
      continue;
    }
    if (reply == nullptr && (reply = prepared_reply(entry, static_cast<uint32_t>(number))) == nullptr) {
      return Outcome::fatal;
    }
    if (group.add(entry, area, *reply, static_cast<uint32_t>(number), count, &number, scan) == Outcome::fatal) {
      return Outcome::fatal;
    }
  }
  return Outcome::go_on;
}

// A message read without the lock. True when it looks due to go out: then
// nothing is printed for it yet, as its group decides it. Its texts go
// behind those of replies waiting for their marks.
bool Exporter::scan_message(AreaHandle& area, uint32_t number, AreaScan& scan, ExportGroup& group) {
  MessagePtr message = open_message(area, OPEN_READ_WRITE, number);
  MessageHeader header;
  const bool read = message && read_message(*message, &header, 0, 0, nullptr, 0, nullptr) >= 0;
  if (read && is_due(header.attr)) return true;
  char count[COUNT_TEXT_SIZE];
  const char* error = nullptr;
  if (!message) {
    error = "Error: Can't open message\n";
    ++tally_.errors;
  } else if (!read) {
    error = "Error: Can't read message\n";
    ++tally_.errors;
    scan.left_behind = true;
  }
  const std::size_t size = format_count(static_cast<int>(number), count);
  if (group.pending()) {
    group.add_text(count, size);
    if (error != nullptr) group.add_text(error, std::strlen(error));
  } else {
    std::fwrite(count, 1, size, err_);
    if (error != nullptr) std::fputs(error, err_);
  }
  pacer_.tick();
  return false;
}

}  // namespace

int run_export(Session& session, const AreaList& areas, std::FILE* err) {
  Exporter exporter(session, err);
  return exporter.run(areas);
}

}  // namespace tobrane
