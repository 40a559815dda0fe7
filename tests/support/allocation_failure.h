// Memory running out at a chosen moment: while a NextAllocationFails lives,
// the next allocation of the process throws std::bad_alloc. The test binary
// replaces the global operator new for it (allocation_failure.cpp).
#pragma once

namespace tobrane::test {

class NextAllocationFails {
 public:
  NextAllocationFails();
  ~NextAllocationFails();
  NextAllocationFails(const NextAllocationFails&) = delete;
  NextAllocationFails& operator=(const NextAllocationFails&) = delete;

  // Whether an allocation was asked for, and failed, meanwhile.
  bool happened() const;
};

}  // namespace tobrane::test
