// A reply file (`<packet id>.MSG`) as one run of OUT holds it: locked against
// every other OUT, its journal beside it, read as the run finds it, and then
// added to. Every write goes to the file at once, at an explicit offset, so
// that what a failed or interrupted run leaves is whole messages, maybe
// followed by the replies its journal names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "file/file.h"
#include "qwk/export_phases.h"
#include "qwk/layout.h"
#include "qwk/reply_journal.h"

namespace tobrane {

constexpr std::size_t PACKET_ID_LENGTH = 8;

// The packet id, left-aligned in a block of blanks: the reply file's first block.
QwkBlock packet_id_block(const std::string& packet_id);

// What a reply file's step gives back: ok, or the status of what failed and
// the file it failed in (the reply file or its journal).
struct ReplyStatus {
  Status status;
  std::string file;

  bool ok() const { return status.ok(); }
};

class ReplyFile {
 public:
  ReplyFile() = default;
  ~ReplyFile() { release(); }
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;

  // The file's name: the packet id cut to 8 characters, then ".MSG".
  static std::string reply_name(const std::string& packet_id) {
    return packet_id.substr(0, PACKET_ID_LENGTH) + ".MSG";
  }

  // Each call below checks the phase it is made in and the move it makes,
  // as qwk/export_phases.h lists them. Each failure says what failed and in
  // which file; the phase then stays.
  ReplyPhase phase() const { return phase_; }
  const std::string& name() const { return name_; }
  ReplyJournal& journal() { return journal_; }
  File& file() { return file_; }

  // closed -> taken. Opens the file named after packet_id (made when
  // missing; always a file of the current directory, never one a symbolic
  // link leads to) and takes its lock, waiting for another OUT as for an
  // area's lock, then opens its journal.
  ReplyStatus take(const std::string& packet_id, FileEnv* env);

  // taken -> settled, once settle() made the journal clear.
  void settled();

  // settled -> prepared. Reads the file as this run finds it. A reply file
  // that is already there holds replies of an earlier run that were marked
  // sent but may not have left yet: the new ones go behind them rather than
  // replace them. A torn last message is cut off. Fails when the file does
  // not read as a reply file of this packet id (there is no safe place to
  // write).
  ReplyStatus prepare(const std::string& packet_id);

  // prepared -> ready, before the first reply of the run: a new file's
  // packet id block is written, then the names of the file and its journal
  // reach the disk, for the journal's records and the marks rely on both.
  // Once ready, nothing to do.
  ReplyStatus make_ready(const std::string& packet_id);

  // What the journal records of the file as it is where the next replies
  // go, so that a file put in its place is never taken for it and a copy of
  // it always is: its first block and the block before that place (the
  // caller adds the first reply's); none when it cannot be read. Once ready.
  std::optional<ReplyIdentity> identity(const std::string& packet_id);

  // The logical number of the next reply: each reply file numbers its own
  // replies from 1, wrapping from 65535 to 0.
  uint16_t next_logical_number() { return ++logical_count_; }
  void take_back_logical_number() { --logical_count_; }

  // The file's part of the transaction: the groups of every area whose
  // replies go into it, back to back from where the first began, one
  // transaction in the journal. Where the next area's replies go, and how
  // many entries the journal's transaction holds before them.
  uint64_t pending_end() const { return in_transaction() ? pending_end_ : whole_end_; }
  uint32_t transaction_entries() const { return transaction_entries_; }
  // ready -> writing: the journal's record of the transaction is written.
  void begin_transaction();
  // writing: an area's piece of entries, its replies up to end.
  void add_to_transaction(uint64_t end, uint32_t entries);
  // writing: the replies of the transaction's entries from whole on did not
  // reach the file (a write failed): the journal never takes them as written.
  void written_to(uint32_t whole);
  // writing -> marking, step 3: the replies on the disk, then the journal
  // says marking begins (its records of the transaction reach the disk with
  // it) for the entries whose replies reached the file, the first area's
  // marks first.
  ReplyStatus begin_marking();
  // marking: replies up to end are whole and on the disk: the file's now.
  void grow_to(uint64_t end);
  // marking -> ready, step 5: the transaction is committed.
  void end_transaction();

  // Back to end, cutting off what lies behind it.
  ReplyStatus cut_to(uint64_t end);

  // any -> closed. Leaves the file: a clear journal is removed, and so is a
  // reply file this run made and left without a reply; then the lock goes
  // with the file.
  void release();

 private:
  ReplyStatus read_existing(const std::string& packet_id, uint64_t size);
  ReplyStatus not_ours(const std::string& packet_id) const;
  ReplyStatus in_reply(Status status) const { return {std::move(status), name_}; }
  ReplyStatus in_journal(Status status) const { return {std::move(status), ReplyJournal::name_for(name_)}; }
  bool in_transaction() const { return phase_ == ReplyPhase::writing || phase_ == ReplyPhase::marking; }
  void check_ends() const { TOBRANE_CHECK(!in_transaction() || whole_end_ <= pending_end_); }

  ReplyPhase phase_ = ReplyPhase::closed;
  File file_;
  ReplyJournal journal_;
  std::string name_;
  // The end of the last whole message (within a transaction, of the last
  // one its marks made the file's); the transaction's replies reach
  // pending_end_.
  uint64_t whole_end_ = 0;
  bool empty_when_taken_ = false;  // the file was empty (or made) when taken
  uint16_t logical_count_ = 0;
  uint64_t pending_end_ = 0;
  uint32_t transaction_entries_ = 0;
  uint32_t whole_entries_ = 0;  // of them, the first whose replies reached the file
};

}  // namespace tobrane
