#pragma once

#include <cstdint>

#include "msgbase/msgapi.h"

namespace tobrane {

using OpenApiFunction = StatusCode (*)(const ApiInfo&, FileEnv&, SessionPtr*);

// The whole run of the program: banner, command check, message base started,
// configuration loaded, one command, and the exit code. Every file is
// reached through env. open_api_function starts the message base
// (replaceable so that its failure can be tested).
int run_tobrane(int argc, char** argv, FileEnv& env, OpenApiFunction open_api_function = open_api);

// True when the two strings are equal with A-Z folded to a-z (no other byte
// is folded).
bool command_equals(const char* argument, const char* command);

}  // namespace tobrane
