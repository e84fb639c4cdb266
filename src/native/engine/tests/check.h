// A minimal test harness: CHECK records a failure and goes on; main returns
// the failure count so ctest sees it.
#pragma once

#include <cstdio>
#include <string>

namespace check {
inline int failures = 0;
inline int checks = 0;
inline void fail(const char* file, int line, const std::string& what) {
  ++failures;
  std::fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what.c_str());
}
inline int finish(const char* name) {
  std::printf("%s: %d checks, %d failed\n", name, checks, failures);
  return failures == 0 ? 0 : 1;
}
}  // namespace check

#define CHECK(cond)                                      \
  do {                                                   \
    ++check::checks;                                     \
    if (!(cond)) check::fail(__FILE__, __LINE__, #cond); \
  } while (0)

#define CHECK_EQ(a, b)                                                             \
  do {                                                                             \
    ++check::checks;                                                               \
    if (!((a) == (b))) check::fail(__FILE__, __LINE__, std::string(#a " == " #b)); \
  } while (0)
