#pragma once

#include <cstdio>

#include "common/exit_code.h"
#include "config/area_config.h"
#include "msgbase/msgapi.h"

namespace tobrane {

// The OUT command: exports the local, unsent messages of every area into the
// reply file of its packet id in the current directory, opening areas and
// reply files with session's file environment; every text goes to err.
ExitCode run_export(Session& session, const AreaList& areas, std::FILE* err);

}  // namespace tobrane
