#pragma once
// Checks that must run in a process of their own (a private namespace, a
// lowered limit): a death test re-runs the binary, and the check reports its
// failures through the exit code and standard error.

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

/// Runs `check` in a child process. The test program has threads by then,
/// so the child is a fresh run of the binary rather than a bare fork.
#define EXPECT_IN_CHILD(check)                                                  \
  do {                                                                          \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                             \
    EXPECT_EXIT(std::exit((check)() ? 0 : 1), ::testing::ExitedWithCode(0), ""); \
  } while (0)

/// Skips the test unless it runs as root, which `what` needs.
#define SKIP_UNLESS_ROOT(what) \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for " what

namespace quorvex::testing {

/// Passes `ok` through, writing `what` to standard error when it is false.
inline bool Report(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "check failed: %s\n", what.c_str());
  return ok;
}

}  // namespace quorvex::testing
