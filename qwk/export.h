#pragma once

#include "config/area_config.h"
#include "msgbase/msgapi.h"

namespace tobrane {

// The OUT command: exports the local, unsent messages of every area into the
// reply file in the current directory, opening areas and the reply file in
// session. 0 no error, 1 some error, 2 fatal.
int run_export(Session& session, const AreaList& areas);

}  // namespace tobrane
