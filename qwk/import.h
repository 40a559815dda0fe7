// The IN command: every message of the packet's MESSAGES.DAT becomes a new
// message in the Squish area configured for its conference.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/exit_code.h"
#include "config/area_config.h"
#include "msgbase/msgapi.h"

namespace tobrane {

// Imports messages from an open message file, the packet header block first.
// file_size bounds the body buffers (-1 when the size is not known). The
// header error goes to out, everything else to err. EXIT_SOME_ERRORS when
// some message failed, EXIT_FATAL when the file could not be read.
ExitCode import_messages(Session& session, std::FILE* file, int64_t file_size, const AreaList& areas,
                         std::FILE* out, std::FILE* err);

// The IN command on MESSAGES.DAT in the current directory, its areas opened
// in session; the header error goes to out, everything else to err.
// EXIT_SOME_ERRORS when some message failed, EXIT_FATAL when the file cannot
// be opened or read.
ExitCode run_import(Session& session, const AreaList& areas, std::FILE* out, std::FILE* err);

}  // namespace tobrane
