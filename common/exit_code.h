// The program's exit code: what the entry point ends with itself, and what a
// command's result becomes, unchanged. A plain enumeration, so that the
// process's status is the value itself.
#pragma once

namespace tobrane {

enum ExitCode : int {
  EXIT_OK = 0,           // everything went through
  EXIT_SOME_ERRORS = 1,  // some areas or messages failed; the rest went through
  EXIT_FATAL = 2,        // the run stopped: bad command or configuration, no message base, a file unreadable
};

}  // namespace tobrane
