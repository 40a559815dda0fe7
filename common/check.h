// State checks of the phased processes (the export's transaction): each step
// checks the phase it runs in and the counts it keeps, as SQLite's pager
// asserts its state. A failed check is a bug, never a condition to handle:
// it names itself and aborts. The checks only read; they are on in every
// build but a Release one, which sets TOBRANE_CHECKS to 0.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifndef TOBRANE_CHECKS
#define TOBRANE_CHECKS 1
#endif

namespace tobrane {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tobrane

#if TOBRANE_CHECKS
#define TOBRANE_CHECK(condition) ((condition) ? (void)0 : ::tobrane::check_failed(#condition, __FILE__, __LINE__))
#else
#define TOBRANE_CHECK(condition) ((void)sizeof(condition))
#endif
