// The OUT command: the scan that drives the export. Each configured area is
// scanned from its high-water mark to its last message; the messages that
// are due (qwk/due.h) go out in groups (qwk/export_group.h) into the reply
// file of the area's packet id (qwk/reply_file.h), and the area's mark moves
// to its message count. The groups of every area scanned make one
// transaction, whose steps doc/design.md numbers ("The export's
// transaction"): the groups take steps 1 and 2, commit() steps 3 to 5.
// Before anything else, every journal an interrupted run left in the
// folder is settled (qwk/settle.h).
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
#include "qwk/run_replies.h"

namespace tobrane {

namespace {

// Bounds of a transaction: the replies a settling run reads back at most,
// what the run keeps in memory for them and for the texts that wait for
// their marks, and the areas it keeps open.
constexpr uint64_t TRANSACTION_MAX_BYTES = 16 * 1024 * 1024;
constexpr std::size_t TRANSACTION_MAX_REPLIES = 32768;
constexpr std::size_t TRANSACTION_MAX_TEXTS = 1024 * 1024;
constexpr std::size_t TRANSACTION_MAX_AREAS = 64;

constexpr std::size_t ALL_VISITS = std::numeric_limits<std::size_t>::max();

// An area as the run visits it (its phases in qwk/export_phases.h; an area
// with nothing to scan starts scanned). Its texts wait behind those of the
// areas before it, and while its group waits for its marks.
struct AreaVisit {
  explicit AreaVisit(ConsolePacer& pacer) : group(texts, pacer, tally) {}
  AreaVisit(const AreaVisit&) = delete;
  AreaVisit& operator=(const AreaVisit&) = delete;

  std::size_t index = 0;  // in the configuration
  AreaPtr area;
  uint32_t count = 0;
  uint64_t next = 0;  // the message the scan reads next; 0 when it has none to read
  VisitPhase phase = VisitPhase::scanned;
  ScanEnd end = ScanEnd::whole;
  ConsoleTexts texts;
  ExportTally tally;
  ExportGroup group;
  ReplyFile* reply = nullptr;  // taken at the area's first due message
};

// A transaction committed: how the run goes on; whether replies left the
// file again, so that the areas from there on are scanned again; and, when
// the run ends, the last visit whose texts go out.
struct Committed {
  Outcome outcome = Outcome::go_on;
  bool took_out = false;
  std::size_t last_texts = ALL_VISITS;
};

class Exporter {
 public:
  Exporter(Session& session, const AreaList& areas, std::FILE* err)
      : session_(session), areas_(areas), err_(err), pacer_(err), replies_(session) {}
  ExitCode run();

 private:
  ReplyFile* reply_for(AreaVisit& visit, uint32_t number);
  Outcome fill();
  std::unique_ptr<AreaVisit> start_area(std::size_t index);
  Outcome scan_area(AreaVisit& visit);
  bool scan_message(AreaVisit& visit, uint32_t number, StatusCode status);
  bool holds_area(const std::string& path) const;
  bool transaction_open() const;
  bool transaction_full() const;
  std::size_t first_pending() const;
  std::vector<ReplyFile*> transaction_files() const;
  Committed commit();
  Committed write_failed(std::size_t visit, const std::string& file);
  void drop_visits_after(std::size_t visit);
  void drop_groups_after(std::size_t visit);
  void write_out();
  void finish_visit(AreaVisit& visit);
  ExitCode end_fatal(std::size_t last_texts);

  Session& session_;
  const AreaList& areas_;
  std::FILE* err_;
  ConsolePacer pacer_;
  ExportTally tally_;
  RunReplies replies_;
  // The areas whose texts are not out yet, in order: the transaction's and
  // the one being scanned.
  std::deque<std::unique_ptr<AreaVisit>> visits_;
  std::size_t next_area_ = 0;
  MessageSpan scan_span_;  // the scan's span of headers, read without the lock
};

ExitCode Exporter::run() {
  if (!replies_.settle_left_journals(areas_, err_)) return EXIT_FATAL;
  for (;;) {
    const Outcome filled = fill();
    const Committed committed = transaction_open() ? commit() : Committed{};
    if (committed.outcome == Outcome::fatal) return end_fatal(committed.last_texts);
    // When replies left the file again, the areas behind are scanned again,
    // the one that failed among them.
    if (filled != Outcome::go_on && !committed.took_out) return end_fatal(ALL_VISITS);
    write_out();
    if (visits_.empty() && next_area_ == areas_.size()) break;
  }
  // Every transaction is marked and on the disk: the journals are cleared
  // on the disk too, and then removed with their files' locks. A journal
  // that cannot be cleared stays for the next run, which finds every reply
  // of it in place.
  for (const auto& reply : replies_.files()) {
    if (reply->journal().clear().ok()) continue;
    std::fprintf(err_, "Fatal Error: Can't write %s\n", ReplyJournal::name_for(reply->name()).c_str());
    ++tally_.errors;
  }
  replies_.release();
  std::fprintf(err_, "\n\nMessages exported: %d, Errors: %d\n", static_cast<int>(tally_.exported), tally_.errors);
  return tally_.errors != 0 ? EXIT_SOME_ERRORS : EXIT_OK;
}

// The area's reply file, ready to be added to, at its first due message
// (number); null, with the fatal error in the area's texts, when there is
// no safe place to write.
ReplyFile* Exporter::reply_for(AreaVisit& visit, uint32_t number) {
  const AreaEntry& entry = areas_[visit.index];
  ReplyFile* reply = replies_.take(entry.packet_id);
  if (reply != nullptr && (reply->phase() != ReplyPhase::settled || reply->prepare(entry.packet_id).ok())) {
    return reply;
  }
  visit.texts.add_count(static_cast<int>(number));
  const std::string name = reply != nullptr ? reply->name() : ReplyFile::reply_name(entry.packet_id);
  visit.texts.add("Fatal Error: Can't open " + name + "\n");
  return nullptr;
}

// Scans areas until the transaction is as large as it gets or every area is
// scanned; the texts of areas before the transaction go out on the way.
Outcome Exporter::fill() {
  while (!transaction_full()) {
    write_out();
    AreaVisit* current =
        !visits_.empty() && visits_.back()->phase == VisitPhase::scanning ? visits_.back().get() : nullptr;
    if (current == nullptr) {
      if (next_area_ == areas_.size()) return Outcome::go_on;
      // An area named again waits for the transaction: its marks and mark
      // are made before it is read again, and it finds nothing to process.
      if (holds_area(areas_[next_area_].path)) return Outcome::go_on;
      visits_.push_back(start_area(next_area_++));
      continue;
    }
    const Outcome outcome = scan_area(*current);
    if (outcome != Outcome::go_on) return outcome;
  }
  return Outcome::go_on;
}

std::unique_ptr<AreaVisit> Exporter::start_area(std::size_t index) {
  const AreaEntry& entry = areas_[index];
  auto visit = std::make_unique<AreaVisit>(pacer_);
  visit->index = index;
  char text[64];
  visit->area = open_area(session_, entry.path.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  if (!visit->area) {
    std::snprintf(text, sizeof text, "Error: Can't open area #%d\n", entry.number);
    visit->texts.add(text);
    ++visit->tally.errors;
    return visit;
  }
  visit->count = visit->area->message_count;
  if (visit->count == 0) {
    std::snprintf(text, sizeof text, "Info: Area #%d is empty\n", entry.number);
    visit->texts.add(text);
    return visit;
  }
  const uint32_t mark = get_high_water(*visit->area);
  if (mark == visit->count) {
    std::snprintf(text, sizeof text, "Info: No Messages to process in Area #%d\n", entry.number);
    visit->texts.add(text);
    return visit;
  }
  // The message bearing the mark is read again; being marked, it is passed over.
  const uint32_t first = mark == 0 ? 1 : mark;
  std::snprintf(text, sizeof text, "Area #%d: %d-", entry.number, static_cast<int>(first));
  visit->texts.add(text);
  visit->next = first;
  visit->phase = VisitPhase::scanning;
  return visit;
}

// Reads without the lock until a message looks due; a piece of the group
// under the lock starts there and decides afresh. Returns at the area's end,
// or when the transaction is full. The headers come in spans, each read for
// this scan only: a piece and the marks change what a span read before them
// would say.
Outcome Exporter::scan_area(AreaVisit& visit) {
  scan_span_.forget();
  for (;;) {
    // 64-bit, so that a count of 4294967295 still ends the loop.
    const uint64_t number = visit.next;
    if (number > visit.count || visit.end == ScanEnd::stopped) {
      move_to(VISIT_MOVES, visit.phase, VisitPhase::scanned);
      visit.group.release_buffers(*visit.area);
      return Outcome::go_on;
    }
    // Texts of areas behind the transaction fill it too; the sums are taken
    // every few messages only while this area adds no reply.
    if ((visit.group.pending() || number % 256 == 0) && transaction_full()) return Outcome::go_on;
    const auto at = static_cast<uint32_t>(number);
    if (!visit.group.looks_due(at)) {
      StatusCode status = StatusCode::ok;
      if (!scan_span_.holds(at) && read_span(*visit.area, at, visit.count, SPAN_HEADERS, &scan_span_) != StatusCode::ok) {
        status = StatusCode::out_of_memory;
      }
      if (status == StatusCode::ok) status = scan_span_.status(at);
      if (!scan_message(visit, at, status)) {
        ++visit.next;
        continue;
      }
    }
    if (visit.reply == nullptr && (visit.reply = reply_for(visit, at)) == nullptr) return Outcome::fatal;
    const PieceAdded piece = visit.group.add(areas_[visit.index], *visit.area, *visit.reply, at, visit.count);
    visit.next = piece.next;
    visit.end = worse(visit.end, piece.end);
    scan_span_.forget();
    if (piece.outcome != Outcome::go_on) return piece.outcome;
  }
}

// A message of the scan's span, read without the lock (status tells whether
// it could be). True when it looks due to go out: then nothing is printed
// for it yet, as its group decides it. Its texts go straight out when
// nothing waits before them.
bool Exporter::scan_message(AreaVisit& visit, uint32_t number, StatusCode status) {
  if (status == StatusCode::ok && is_due(scan_span_.attributes(number))) return true;
  const char* error = nullptr;
  if (status != StatusCode::ok) {
    error = unread_error(status);
    visit.end = worse(visit.end, unread_end(status));
    ++visit.tally.errors;
  }
  if (visits_.size() == 1 && !visit.group.pending()) {
    if (!visit.texts.empty()) {
      visit.texts.write(err_);
      visit.texts.clear();
    }
    write_count(err_, static_cast<int>(number));
    if (error != nullptr) std::fputs(error, err_);
  } else {
    visit.texts.add_count(static_cast<int>(number));
    if (error != nullptr) visit.texts.add(error);
  }
  pacer_.tick();
  return false;
}

bool Exporter::holds_area(const std::string& path) const {
  return std::any_of(visits_.begin(), visits_.end(),
                     [&](const auto& visit) { return areas_[visit->index].path == path; });
}

bool Exporter::transaction_open() const {
  return std::any_of(visits_.begin(), visits_.end(), [](const auto& visit) { return visit->group.pending(); });
}

bool Exporter::transaction_full() const {
  uint64_t bytes = 0;
  std::size_t replies = 0;
  std::size_t texts = 0;
  for (const auto& visit : visits_) {
    bytes += visit->group.size();
    replies += visit->group.reply_count();
    texts += visit->texts.size();
  }
  return replies > 0 && (bytes >= TRANSACTION_MAX_BYTES || replies >= TRANSACTION_MAX_REPLIES ||
                         texts >= TRANSACTION_MAX_TEXTS || visits_.size() >= TRANSACTION_MAX_AREAS);
}

// The first visit whose group is in the transaction.
std::size_t Exporter::first_pending() const {
  std::size_t first = 0;
  while (first < visits_.size() && !visits_[first]->group.pending()) ++first;
  return first;
}

// The reply files the transaction's groups went into, each once.
std::vector<ReplyFile*> Exporter::transaction_files() const {
  std::vector<ReplyFile*> files;
  for (const auto& visit : visits_) {
    ReplyFile* reply = visit->group.reply();
    if (visit->group.pending() && reply->phase() == ReplyPhase::writing &&
        std::find(files.begin(), files.end(), reply) == files.end()) {
      files.push_back(reply);
    }
  }
  return files;
}

// Commits the transaction: steps 3 to 5 of doc/design.md ("The export's
// transaction"); steps 1 and 2 were taken as its groups were added.
Committed Exporter::commit() {
  const std::size_t first = first_pending();
  const std::vector<ReplyFile*> files = transaction_files();

  // 3. Every reply file on the disk, then its journal's marking record.
  for (ReplyFile* reply : files) {
    const ReplyStatus durable = reply->begin_marking();
    if (durable.ok()) continue;
    drop_groups_after(first);
    visits_[first]->group.abandon(durable.file);
    return {Outcome::fatal, false, first};
  }

  // 4. Area after area, each message recorded, then marked; each area's
  // files synced after its last mark. A reply that leaves the file again
  // (its message stopped being due, or a mark failed) takes the
  // transaction's later replies with it.
  std::size_t at = first;
  for (; at < visits_.size(); ++at) {
    AreaVisit& visit = *visits_[at];
    if (!visit.group.pending()) continue;
    const GroupMarked marked = visit.group.mark(areas_[visit.index], *visit.area);
    if (marked.outcome == Outcome::fatal) return {Outcome::fatal, false, at};
    visit.end = worse(visit.end, marked.end);
    if (marked.again_from) {
      visit.next = *marked.again_from;
      break;
    }
  }

  // 5. Each journal keeps the transaction as the record that counts until
  // the next one's is there (the run's end clears it). When replies left
  // the file again, the areas from there on are scanned again, and the cut
  // replies reach the disk before the journals are cleared.
  const bool took_out = at < visits_.size();
  if (took_out) {
    if (visits_[at]->phase == VisitPhase::scanned) move_to(VISIT_MOVES, visits_[at]->phase, VisitPhase::scanning);
    drop_visits_after(at);
    for (ReplyFile* reply : files) {
      if (!reply->file().sync().ok()) return write_failed(at, reply->name());
      if (!reply->journal().clear().ok()) return write_failed(at, ReplyJournal::name_for(reply->name()));
    }
  }
  for (ReplyFile* reply : files) reply->end_transaction();
  return {Outcome::go_on, took_out};
}

Committed Exporter::write_failed(std::size_t visit, const std::string& file) {
  visits_[visit]->texts.add("Fatal Error: Can't write " + file + "\n");
  return {Outcome::fatal, false, visit};
}

// The areas behind visit leave the transaction, their replies the file:
// they are scanned again from their start.
void Exporter::drop_visits_after(std::size_t visit) {
  if (visit + 1 >= visits_.size()) return;
  drop_groups_after(visit);
  next_area_ = visits_[visit + 1]->index;
  visits_.erase(visits_.begin() + static_cast<std::ptrdiff_t>(visit + 1), visits_.end());
}

// The replies of the areas behind visit leave the file, last first.
void Exporter::drop_groups_after(std::size_t visit) {
  for (std::size_t i = visits_.size(); i-- > visit + 1;) {
    if (visits_[i]->group.pending()) visits_[i]->group.take_out();
  }
}

// The texts of the areas in front that wait for nothing.
void Exporter::write_out() {
  while (!visits_.empty()) {
    AreaVisit& visit = *visits_.front();
    if (visit.group.pending()) return;
    visit.texts.write(err_);
    visit.texts.clear();
    if (visit.phase != VisitPhase::scanned) return;
    finish_visit(visit);
    visits_.pop_front();
    pacer_.tick();
  }
}

// A scanned area whose marks are on the disk: its high-water mark moves to
// its count, and its counts join the run's.
void Exporter::finish_visit(AreaVisit& visit) {
  if (visit.next != 0) {
    std::fputs("\n", err_);
    if (visit.end == ScanEnd::whole) set_high_water(*visit.area, visit.count);
  }
  tally_.exported = static_cast<uint16_t>(tally_.exported + visit.tally.exported);
  tally_.errors += visit.tally.errors;
}

// The texts up to the area that failed (last_texts), the areas before it
// finished, and the run ends; the journals stay for the next run to settle.
ExitCode Exporter::end_fatal(std::size_t last_texts) {
  const std::size_t last = std::min(last_texts, visits_.size() - 1);
  for (std::size_t i = 0; i < visits_.size() && i <= last; ++i) {
    AreaVisit& visit = *visits_[i];
    visit.texts.write(err_);
    if (i < last && visit.phase == VisitPhase::scanned && !visit.group.pending()) finish_visit(visit);
  }
  visits_.clear();
  return EXIT_FATAL;
}

}  // namespace

ExitCode run_export(Session& session, const AreaList& areas, std::FILE* err) {
  Exporter exporter(session, areas, err);
  return exporter.run();
}

}  // namespace tobrane
