/*
 * Checks the command word before env is used, so a wrong call opens neither the message base nor
 * the configuration. The session is opened first and the areas loaded second, and the chosen
 * command works on both. A failure in these steps prints to stderr and gives EXIT_FATAL; otherwise
 * the command's own code is returned.
 */
#include "app/entry.h"

#include <cstdio>

#include "common/exit_code.h"
#include "common/version.h"
#include "config/area_config.h"
#include "qwk/export.h"
#include "qwk/import.h"

namespace tobrane {

namespace {

constexpr const char* CONFIG_FILE = "Tobrane.Cfg";

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

}  // namespace

bool command_equals(const char* argument, const char* command) {
  const auto* a = reinterpret_cast<const unsigned char*>(argument);
  const auto* b = reinterpret_cast<const unsigned char*>(command);
  for (;; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
    // The folded bytes are equal here and fold gives 0 only for 0, so b ends too. "INX" against
    // "IN" stops at the third byte, 'x' against 0.
    if (*a == 0) return true;
  }
}

int run_tobrane(int argc, char** argv, FileEnv& env, OpenApiFunction open_api_function) {
  std::fputs("\nTobrane " TOBRANE_RELEASE ", QWK-to-Squish import-export utility,\n\n", stderr);

  // argc is tested first so that argv[1] is read only when given; further arguments are ignored.
  if (argc < 2 || !(command_equals(argv[1], "OUT") || command_equals(argv[1], "IN"))) {
    std::fputs("Fatal Error: No command specified or invalid command\n\n", stderr);
    std::fputs("Usage:  TOBRANE [IN|OUT]\n", stderr);
    std::fputs("         IN:  Import Messages from MESSAGES.DAT\n", stderr);
    std::fputs("         OUT: Export Messages to   xxxxxxxx.MSG\n\n", stderr);
    return EXIT_FATAL;
  }

  const ApiInfo info;  // version 1, everything else zero
  SessionPtr session;
  if (open_api_function(info, env, &session) != StatusCode::ok || !session) {
    std::fputs("Fatal Error: Can't access Message-API\n", stderr);
    return EXIT_FATAL;
  }

  AreaList areas;
  const LoadAreasResult loaded = load_areas(areas, CONFIG_FILE, env);
  if (loaded == LOAD_AREAS_CANT_OPEN) {
    std::fputs("Fatal Error: Can't open TOBRANE.CFG file\n", stderr);
    close_api(session);
    return EXIT_FATAL;
  }
  if (loaded == LOAD_AREAS_ILLEGAL) {
    std::fputs("Fatal Error: Illegal area definition in TOBRANE.CFG file\n", stderr);
    free_areas(areas);
    close_api(session);
    return EXIT_FATAL;
  }

  // Only IN and OUT get this far, so not IN means OUT.
  const ExitCode result =
      command_equals(argv[1], "IN") ? run_import(*session, areas, stdout, stderr) : run_export(*session, areas, stderr);
  close_api(session);
  free_areas(areas);
  return result;
}

}  // namespace tobrane
