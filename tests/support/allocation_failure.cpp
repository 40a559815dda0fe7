/*
 * Replaces the global operator new and delete so that one flag can make a single allocation throw.
 * A NextAllocationFails sets the flag, and its destructor clears it if nothing was allocated
 * meanwhile.
 */
#include "tests/support/allocation_failure.h"

#include <cstdlib>
#include <new>

namespace {
bool g_armed = false;
bool g_failed = false;
}  // namespace

// Every other allocation goes to malloc, as the default one does.
void* operator new(std::size_t size) {
  if (g_armed) {
    // Cleared before the throw, so that handling the exception can allocate again.
    g_armed = false;
    g_failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like memory running out.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace tobrane::test {

NextAllocationFails::NextAllocationFails() {
  g_armed = true;
  g_failed = false;
}
NextAllocationFails::~NextAllocationFails() { g_armed = false; }
bool NextAllocationFails::happened() const { return g_failed; }

}  // namespace tobrane::test
