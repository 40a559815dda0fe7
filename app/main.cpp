#include <cstdio>

#include "app/entry.h"
#include "file/file.h"
#include "qwk/console.h"

int main(int argc, char** argv) {
  tobrane::use_binary_console();
  // Texts collect and go out in few writes (see ConsolePacer); set before
  // the first text, as the stream's buffering may only change then.
  std::setvbuf(stderr, nullptr, _IOFBF, tobrane::CONSOLE_BUFFER_SIZE);
  // The real file system, the one env of the program.
  tobrane::SystemEnv env;
  return tobrane::run_tobrane(argc, argv, env);
}
