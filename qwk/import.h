// The IN command: every message of the packet's MESSAGES.DAT becomes a new
// message in the Squish area configured for its conference.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/area_config.h"
#include "msgbase/msgapi.h"
#include "qwk/fields.h"

namespace tobrane {

// What the import carries from one message to the next: the area of the
// conference in hand stays open while its messages follow.
struct ImportState {
  explicit ImportState(Session& run_session) : session(run_session) {}

  Session& session;                      // where its areas are opened
  AreaPtr current_area;                  // empty until a configured conference comes
  uint16_t current_conference = 0xFFFF;  // the conference selected last
  std::string current_path;              // of current_area
  // Results of queued messages, in order, not yet reported.
  std::vector<uint16_t> results;
  // Areas another program kept locked past the lock wait: their further
  // messages in this run fail at once, those of busy_areas as not written,
  // those of unopened_areas (the lock was needed to open them) as not opened.
  std::vector<std::string> busy_areas;
  std::vector<std::string> unopened_areas;
};

// Results of store_message.
constexpr int STORE_OK = 0;
constexpr int STORE_NOT_CONFIGURED = 1;  // no area list entry for the conference
constexpr int STORE_CANT_OPEN_AREA = 2;  // the area failed to open or to be created
constexpr int STORE_CANT_CREATE = 3;     // no new message could be created
constexpr int STORE_CANT_WRITE = 4;      // writing the message failed
constexpr int STORE_QUEUED = 5;          // queued in current_area; its result follows in results

// Sends one message, length bytes of text (its terminator included) with
// CR line ends, to the area of the header's conference, opening that area
// into state.current_area when the conference changes (which commits what the
// area before holds). A null text is one that did not fit in memory. Gives
// STORE_QUEUED or the message's result; writes no text.
int submit_message(ImportState& state, const QwkHeader& header, const char* text, std::size_t length,
                   const AreaList& areas);
// The STORE_ result of a queued message from its QUEUED_ result.
int result_of_queued(uint16_t result);

// Stores one message at once, with text (CR line ends) as its body: submits
// it and commits it. Writes no text; the caller reports the result.
int store_message(ImportState& state, const QwkHeader& header, const std::string& text, const AreaList& areas);

// Imports messages from an open message file, the packet header block first.
// file_size bounds the body buffers (-1 when the size is not known). The
// header error goes to out, everything else to err. 0 all stored, 1 some
// message failed, 2 the file could not be read.
int import_messages(Session& session, std::FILE* file, int64_t file_size, const AreaList& areas, std::FILE* out,
                    std::FILE* err);

// The IN command on MESSAGES.DAT in the current directory, its areas opened
// in session. 0 all stored, 1 some message failed, 2 fatal.
int run_import(Session& session, const AreaList& areas);

}  // namespace tobrane
