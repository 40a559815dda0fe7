// A reply file (`<packet id>.MSG`) as one run of OUT holds it: locked against
// every other OUT, its journal beside it, read as the run finds it, and then
// added to. Every write goes to the file at once, at an explicit offset, so
// that what a failed or interrupted run leaves is whole messages, maybe
// followed by the replies its journal names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "file/file.h"
#include "qwk/layout.h"
#include "qwk/reply_journal.h"

namespace tobrane {

constexpr std::size_t PACKET_ID_LENGTH = 8;

// The packet id, left-aligned in a block of blanks: the reply file's first block.
QwkBlock packet_id_block(const std::string& packet_id);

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

  const std::string& name() const { return name_; }
  ReplyJournal& journal() { return journal_; }
  File& file() { return file_; }
  uint64_t end() const { return whole_end_; }
  bool prepared() const { return prepared_; }

  // Opens the file named after packet_id (made when missing; always a file of
  // the current directory, never one a symbolic link leads to) and takes its
  // lock, waiting for another OUT as for an area's lock, then opens its
  // journal. False when either cannot be had.
  bool take(const std::string& packet_id, FileEnv* env);

  // Reads the file as this run finds it, once its journal is settled. A reply
  // file that is already there holds replies of an earlier run that were
  // marked sent but may not have left yet: the new ones go behind them rather
  // than replace them. A torn last message is cut off. False when the file
  // does not read as a reply file of this packet id (there is no safe place
  // to write).
  bool prepare(const std::string& packet_id);

  // Before the first reply of the run: a new file's packet id block is
  // written, then the names of the file and its journal reach the disk, for
  // the journal's records and the marks rely on both.
  bool make_ready(const std::string& packet_id);

  // What the journal records of the file as it is where the next replies
  // go, so that a file put in its place is never taken for it and a copy of
  // it always is: its first block and the block before that place (the
  // caller adds the first reply's); none when it cannot be read.
  std::optional<ReplyIdentity> identity(const std::string& packet_id);

  // The logical number of the next reply: each reply file numbers its own
  // replies from 1, wrapping from 65535 to 0.
  uint16_t next_logical_number() { return ++logical_count_; }
  void take_back_logical_number() { --logical_count_; }

  // Replies written at the end and on the disk: they are the file's now.
  void grow_to(uint64_t end) { whole_end_ = end; }

  // The run's transaction: the groups of every area whose replies go into
  // this file, back to back from where the first began, one group in the
  // journal. Where the next area's replies go, and how many entries the
  // journal's group holds before them.
  bool in_transaction() const { return in_transaction_; }
  uint64_t pending_end() const { return in_transaction_ ? pending_end_ : whole_end_; }
  uint32_t transaction_entries() const { return transaction_entries_; }
  void begin_transaction() {
    in_transaction_ = true;
    pending_end_ = whole_end_;
    transaction_entries_ = 0;
    whole_entries_ = 0;
  }
  void add_to_transaction(uint64_t end, uint32_t entries) {
    pending_end_ = end;
    transaction_entries_ += entries;
    whole_entries_ = transaction_entries_;
  }
  // The replies of the transaction's entries from whole on did not reach the
  // file (a write failed): the journal never takes them as written.
  void written_to(uint32_t whole) { whole_entries_ = std::min(whole, transaction_entries_); }
  // 3. of the export's order: the replies on the disk, then the journal says
  // marking begins (its records of the transaction reach the disk with it),
  // for the entries whose replies reached the file, the first area's first.
  bool begin_marking() {
    return file_.sync().ok() && journal_.begin_marking(whole_entries_, journal_.area_end(0)).ok();
  }
  void end_transaction() { in_transaction_ = false; }

  // Back to end, cutting off what lies behind it; false when the cut failed.
  bool cut_to(uint64_t end);

  // Leaves the file: a clear journal is removed, and so is a reply file this
  // run made and left without a reply; then the lock goes with the file.
  void release();

 private:
  bool read_existing(const std::string& packet_id, uint64_t size);

  File file_;
  ReplyJournal journal_;
  std::string name_;
  uint64_t whole_end_ = 0;  // the end of the last whole message
  bool prepared_ = false;
  bool made_empty_ = false;    // the file was empty (or made) when taken
  bool names_synced_ = false;  // make_ready went through
  uint16_t logical_count_ = 0;
  bool in_transaction_ = false;
  uint64_t pending_end_ = 0;
  uint32_t transaction_entries_ = 0;
  uint32_t whole_entries_ = 0;
};

}  // namespace tobrane
