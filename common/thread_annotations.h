// Clang's thread-safety annotations, with which the compiler checks that what
// needs the area's lock is called with it held (-Wthread-safety); empty for
// other compilers.
#pragma once

#if defined(__clang__)
#define TOBRANE_TSA(x) __attribute__((x))
#else
#define TOBRANE_TSA(x)
#endif

#define TOBRANE_CAPABILITY(name) TOBRANE_TSA(capability(name))
#define TOBRANE_SCOPED_CAPABILITY TOBRANE_TSA(scoped_lockable)
#define TOBRANE_ACQUIRE(...) TOBRANE_TSA(acquire_capability(__VA_ARGS__))
#define TOBRANE_RELEASE(...) TOBRANE_TSA(release_capability(__VA_ARGS__))
#define TOBRANE_REQUIRES(...) TOBRANE_TSA(requires_capability(__VA_ARGS__))
#define TOBRANE_ASSERT_CAPABILITY(x) TOBRANE_TSA(assert_capability(x))
#define TOBRANE_NO_THREAD_SAFETY_ANALYSIS TOBRANE_TSA(no_thread_safety_analysis)
