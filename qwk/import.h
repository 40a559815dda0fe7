#pragma once

#include "config/area_config.h"
#include "qwk/fields.h"

namespace tobrane {

// The IN command: imports MESSAGES.DAT from the current directory.
// 0 all stored, 1 some message failed, 2 fatal.
int run_import(const AreaList& areas);

}  // namespace tobrane
