// The OUT command: the scan that drives the export. Each configured area is
// scanned from its high-water mark to its last message; the messages that
// are due (qwk/due.h) go out in groups (qwk/export_group.h) into the reply
// file of the area's packet id (qwk/reply_file.h), and the area's mark moves
// to its message count. The groups of every area make one transaction: all
// are written first, then the reply files reach the disk together, then the
// areas are marked one after the other. Before anything else, every journal
// an interrupted run left in the folder is settled (qwk/settle.h).
#include "qwk/export.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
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

// Bounds of a transaction: the replies a settling run reads back at most,
// what the run keeps in memory for them and for the texts that wait for
// their marks, and the areas it keeps open.
constexpr uint64_t TRANSACTION_MAX_BYTES = 16 * 1024 * 1024;
constexpr std::size_t TRANSACTION_MAX_REPLIES = 32768;
constexpr std::size_t TRANSACTION_MAX_TEXTS = 1024 * 1024;
constexpr std::size_t TRANSACTION_MAX_AREAS = 64;

constexpr std::size_t ALL_RUNS = std::numeric_limits<std::size_t>::max();

// An area as the run goes through it. Its texts wait behind those of the
// areas before it, and while its group waits for its marks.
struct AreaRun {
  explicit AreaRun(ConsolePacer& pacer) : group(texts, pacer, tally) {}
  AreaRun(const AreaRun&) = delete;
  AreaRun& operator=(const AreaRun&) = delete;

  std::size_t index = 0;  // in the configuration
  AreaPtr area;
  uint32_t count = 0;
  uint64_t next = 0;  // the message the scan reads next; 0 when it has none to read
  AreaScan scan;
  ConsoleTexts texts;
  ExportTally tally;
  ExportGroup group;
  ReplyFile* reply = nullptr;  // taken at the area's first due message
  bool scanned = false;
};

class Exporter {
 public:
  Exporter(Session& session, const AreaList& areas, std::FILE* err)
      : session_(session), areas_(areas), err_(err), pacer_(err) {}
  ExitCode run();

 private:
  bool settle_left_journals();
  ReplyFile* take_reply(const std::string& packet_id);
  ReplyFile* prepared_reply(AreaRun& run, uint32_t number);
  Outcome fill();
  std::unique_ptr<AreaRun> start_area(std::size_t index);
  Outcome scan_area(AreaRun& run);
  bool scan_message(AreaRun& run, uint32_t number, StatusCode status);
  bool holds_area(const std::string& path) const;
  bool transaction_open() const;
  bool transaction_full() const;
  Outcome commit(bool* took_out);
  Outcome write_failed(std::size_t run, const std::string& name);
  void drop_runs_after(std::size_t run);
  void drop_groups_after(std::size_t run);
  void write_out();
  void finish_run(AreaRun& run);
  ExitCode end_fatal();

  Session& session_;
  const AreaList& areas_;
  std::FILE* err_;
  ConsolePacer pacer_;
  ExportTally tally_;
  std::vector<std::unique_ptr<ReplyFile>> replies_;  // every reply file this run took
  // The areas whose texts are not out yet, in order: the transaction's and
  // the one being scanned.
  std::deque<std::unique_ptr<AreaRun>> runs_;
  std::size_t next_area_ = 0;
  std::size_t fatal_run_ = ALL_RUNS;  // the last run whose texts a fatal end writes
  MessageSpan headers_;  // the scan's run of headers
};

ExitCode Exporter::run() {
  if (!settle_left_journals()) return EXIT_FATAL;
  for (;;) {
    const Outcome filled = fill();
    bool took_out = false;
    if (transaction_open() && commit(&took_out) == Outcome::fatal) return end_fatal();
    // When replies left the file again, the areas behind are scanned again,
    // the one that failed among them.
    if (filled != Outcome::go_on && !took_out) return end_fatal();
    write_out();
    if (runs_.empty() && next_area_ == areas_.size()) break;
  }
  // Every transaction is marked and on the disk: the journals are cleared
  // on the disk too, and then removed with their files' locks. A journal
  // that cannot be cleared stays for the next run, which finds every reply
  // of it in place.
  for (const auto& reply : replies_) {
    if (reply->journal().clear().ok()) continue;
    std::fprintf(err_, "Fatal Error: Can't write %s\n", ReplyJournal::name_for(reply->name()).c_str());
    ++tally_.errors;
  }
  replies_.clear();
  std::fprintf(err_, "\n\nMessages exported: %d, Errors: %d\n", static_cast<int>(tally_.exported), tally_.errors);
  return tally_.errors != 0 ? EXIT_SOME_ERRORS : EXIT_OK;
}

// An interrupted run may have left replies in flight: every journal in the
// folder is settled before anything else, whichever packet id it belongs to,
// named in the configuration or no longer.
bool Exporter::settle_left_journals() {
  std::vector<std::string> names;
  if (!list_folder(".", &names).ok()) {
    // A folder that cannot be listed: at least the configured ones.
    for (const AreaEntry& entry : areas_) names.push_back(ReplyJournal::name_for(ReplyFile::reply_name(entry.packet_id)));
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
  if (!reply->take(packet_id, &session_.files) || !settle(session_, *reply).ok()) return nullptr;
  replies_.push_back(std::move(reply));
  return replies_.back().get();
}

// The area's reply file, ready to be added to, at its first due message
// (number); null, with the fatal error in the area's texts, when there is
// no safe place to write.
ReplyFile* Exporter::prepared_reply(AreaRun& run, uint32_t number) {
  const AreaEntry& entry = areas_[run.index];
  ReplyFile* reply = take_reply(entry.packet_id);
  if (reply != nullptr && (reply->prepared() || reply->prepare(entry.packet_id))) return reply;
  run.texts.add_count(static_cast<int>(number));
  const std::string name = reply != nullptr ? reply->name() : ReplyFile::reply_name(entry.packet_id);
  run.texts.add("Fatal Error: Can't open " + name + "\n");
  return nullptr;
}

// Scans areas until the transaction is as large as it gets or every area is
// scanned; the texts of areas before the transaction go out on the way.
Outcome Exporter::fill() {
  while (!transaction_full()) {
    write_out();
    AreaRun* current = !runs_.empty() && !runs_.back()->scanned ? runs_.back().get() : nullptr;
    if (current == nullptr) {
      if (next_area_ == areas_.size()) return Outcome::go_on;
      // An area named again waits for the transaction: its marks and mark
      // are made before it is read again, and it finds nothing to process.
      if (holds_area(areas_[next_area_].path)) return Outcome::go_on;
      runs_.push_back(start_area(next_area_++));
      continue;
    }
    const Outcome outcome = scan_area(*current);
    if (outcome != Outcome::go_on) return outcome;
  }
  return Outcome::go_on;
}

std::unique_ptr<AreaRun> Exporter::start_area(std::size_t index) {
  const AreaEntry& entry = areas_[index];
  auto run = std::make_unique<AreaRun>(pacer_);
  run->index = index;
  run->scanned = true;
  char text[64];
  run->area = open_area(session_, entry.path.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  if (!run->area) {
    std::snprintf(text, sizeof text, "Error: Can't open area #%d\n", entry.number);
    run->texts.add(text);
    ++run->tally.errors;
    return run;
  }
  run->count = run->area->message_count;
  if (run->count == 0) {
    std::snprintf(text, sizeof text, "Info: Area #%d is empty\n", entry.number);
    run->texts.add(text);
    return run;
  }
  const uint32_t mark = get_high_water(*run->area);
  if (mark == run->count) {
    std::snprintf(text, sizeof text, "Info: No Messages to process in Area #%d\n", entry.number);
    run->texts.add(text);
    return run;
  }
  // The message bearing the mark is read again; being marked, it is passed over.
  const uint32_t first = mark == 0 ? 1 : mark;
  std::snprintf(text, sizeof text, "Area #%d: %d-", entry.number, static_cast<int>(first));
  run->texts.add(text);
  run->next = first;
  run->scanned = false;
  return run;
}

// Reads without the lock until a message looks due; a piece of the group
// under the lock starts there and decides afresh. Returns at the area's end,
// or when the transaction is full. The headers come in runs, each read for
// this scan only: a piece and the marks change what a run read before them
// would say.
Outcome Exporter::scan_area(AreaRun& run) {
  bool have_run = false;
  // 64-bit, so that a count of 4294967295 still ends the loop.
  for (uint64_t& number = run.next;;) {
    if (number > run.count || run.scan.ended) {
      run.scanned = true;
      run.group.release_buffers(*run.area);
      return Outcome::go_on;
    }
    // Texts of areas behind the transaction fill it too; the sums are taken
    // every few messages only while this area adds no reply.
    if ((run.group.pending() || number % 256 == 0) && transaction_full()) return Outcome::go_on;
    const auto at = static_cast<uint32_t>(number);
    if (!run.group.looks_due(at)) {
      if (!have_run || !headers_.holds(at)) {
        have_run = read_span(*run.area, at, run.count, SPAN_HEADERS, &headers_) == StatusCode::ok;
      }
      if (!scan_message(run, at, have_run ? headers_.status(at) : StatusCode::out_of_memory)) {
        ++number;
        continue;
      }
    }
    if (run.reply == nullptr && (run.reply = prepared_reply(run, at)) == nullptr) return Outcome::fatal;
    const Outcome outcome = run.group.add(areas_[run.index], *run.area, *run.reply, at, run.count, &number, run.scan);
    have_run = false;
    if (outcome != Outcome::go_on) return outcome;
  }
}

// A message of the scan's run, read without the lock (status tells whether
// it could be). True when it looks due to go out: then nothing is printed
// for it yet, as its group decides it. Its texts go straight out when
// nothing waits before them.
bool Exporter::scan_message(AreaRun& run, uint32_t number, StatusCode status) {
  if (status == StatusCode::ok && is_due(headers_.attributes(number))) return true;
  const char* error = nullptr;
  if (status != StatusCode::ok) {
    error = unread_error(status, run.scan);
    ++run.tally.errors;
  }
  if (runs_.size() == 1 && !run.group.pending()) {
    if (!run.texts.empty()) {
      run.texts.write(err_);
      run.texts.clear();
    }
    write_count(err_, static_cast<int>(number));
    if (error != nullptr) std::fputs(error, err_);
  } else {
    run.texts.add_count(static_cast<int>(number));
    if (error != nullptr) run.texts.add(error);
  }
  pacer_.tick();
  return false;
}

bool Exporter::holds_area(const std::string& path) const {
  return std::any_of(runs_.begin(), runs_.end(), [&](const auto& run) { return areas_[run->index].path == path; });
}

bool Exporter::transaction_open() const {
  return std::any_of(runs_.begin(), runs_.end(), [](const auto& run) { return run->group.pending(); });
}

bool Exporter::transaction_full() const {
  uint64_t bytes = 0;
  std::size_t replies = 0;
  std::size_t texts = 0;
  for (const auto& run : runs_) {
    bytes += run->group.size();
    replies += run->group.reply_count();
    texts += run->texts.size();
  }
  return replies > 0 && (bytes >= TRANSACTION_MAX_BYTES || replies >= TRANSACTION_MAX_REPLIES ||
                         texts >= TRANSACTION_MAX_TEXTS || runs_.size() >= TRANSACTION_MAX_AREAS);
}

// Steps 3 to 5 for every group of the transaction. A reply that leaves the
// file again (its message stopped being due, or a mark failed) takes the
// transaction's later replies with it: their areas are scanned again, and
// the cut replies reach the disk before the journals are cleared.
Outcome Exporter::commit(bool* took_out) {
  std::vector<ReplyFile*> files;
  std::size_t first = runs_.size();
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    ReplyFile* reply = runs_[i]->group.reply();
    if (!runs_[i]->group.pending()) continue;
    first = std::min(first, i);
    if (reply->in_transaction() && std::find(files.begin(), files.end(), reply) == files.end()) {
      files.push_back(reply);
    }
  }
  // 3. Every reply file on the disk, then its journal's marking record.
  for (ReplyFile* reply : files) {
    if (reply->begin_marking()) continue;
    drop_groups_after(first);
    runs_[first]->group.unwritten();
    fatal_run_ = first;
    return Outcome::fatal;
  }
  // 4. Area by area, the marks.
  std::size_t at = first;
  for (; at < runs_.size(); ++at) {
    AreaRun& run = *runs_[at];
    if (!run.group.pending()) continue;
    if (run.group.mark(*run.area, run.scan, &run.next, took_out) == Outcome::fatal) {
      fatal_run_ = at;
      return Outcome::fatal;
    }
    if (*took_out) break;
  }
  if (*took_out) {
    runs_[at]->scanned = false;
    drop_runs_after(at);
    for (ReplyFile* reply : files) {
      if (!reply->file().sync().ok() || !reply->journal().clear().ok()) return write_failed(at, reply->name());
    }
  }
  for (ReplyFile* reply : files) reply->end_transaction();
  return Outcome::go_on;
}

Outcome Exporter::write_failed(std::size_t run, const std::string& name) {
  runs_[run]->texts.add("Fatal Error: Can't write " + name + "\n");
  fatal_run_ = run;
  return Outcome::fatal;
}

// The areas behind run leave the transaction, their replies the file: they
// are scanned again from their start.
void Exporter::drop_runs_after(std::size_t run) {
  if (run + 1 >= runs_.size()) return;
  drop_groups_after(run);
  next_area_ = runs_[run + 1]->index;
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(run + 1), runs_.end());
}

// The replies of the areas behind run leave the file, last first.
void Exporter::drop_groups_after(std::size_t run) {
  for (std::size_t i = runs_.size(); i-- > run + 1;) {
    if (runs_[i]->group.pending()) runs_[i]->group.drop();
  }
}

// The texts of the areas in front that wait for nothing.
void Exporter::write_out() {
  while (!runs_.empty()) {
    AreaRun& run = *runs_.front();
    if (run.group.pending()) return;
    run.texts.write(err_);
    run.texts.clear();
    if (!run.scanned) return;
    finish_run(run);
    runs_.pop_front();
    pacer_.tick();
  }
}

// A scanned area whose marks are on the disk: its high-water mark moves to
// its count, and its counts join the run's.
void Exporter::finish_run(AreaRun& run) {
  if (run.next != 0) {
    std::fputs("\n", err_);
    if (!run.scan.left_behind && !run.scan.ended) set_high_water(*run.area, run.count);
  }
  tally_.exported = static_cast<uint16_t>(tally_.exported + run.tally.exported);
  tally_.errors += run.tally.errors;
}

// The texts up to the area that failed, the areas before it finished, and
// the run ends; the journals stay for the next run to settle.
ExitCode Exporter::end_fatal() {
  const std::size_t last = std::min(fatal_run_, runs_.size() - 1);
  for (std::size_t i = 0; i < runs_.size() && i <= last; ++i) {
    AreaRun& run = *runs_[i];
    run.texts.write(err_);
    if (i < last && run.scanned && !run.group.pending()) finish_run(run);
  }
  runs_.clear();
  return EXIT_FATAL;
}

}  // namespace

ExitCode run_export(Session& session, const AreaList& areas, std::FILE* err) {
  Exporter exporter(session, areas, err);
  return exporter.run();
}

}  // namespace tobrane
