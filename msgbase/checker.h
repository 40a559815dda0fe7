// The whole-area checker: reads an area and checks every rule of the format,
// for tests and diagnostics; the engine itself reads only what it needs.
#pragma once

#include <string>

#include "common/status.h"
#include "file/file.h"

namespace tobrane::squish {

// Checks the header, each index record and its frame, rising UMSGIDs, and
// both chains (walked with a step bound). A crashed append's leftovers beyond
// end_frame and num_msg pass.
Status check_area(FileEnv& env, const std::string& base_path);

}  // namespace tobrane::squish
