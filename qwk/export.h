#pragma once

#include <cstdio>

#include "config/area_config.h"
#include "msgbase/msgapi.h"

namespace tobrane {

// The OUT command: exports the local, unsent messages of every area into the
// reply file of its packet id in the current directory, opening areas and
// reply files with session's file environment; every text goes to err.
// 0 no error, 1 some error, 2 fatal.
int run_export(Session& session, const AreaList& areas, std::FILE* err);

}  // namespace tobrane
