#pragma once
// Checks that must run in a process of their own (a private namespace, a
// lowered limit): a death test re-runs the binary, and the check reports its
// failures through the exit code and standard error.

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#define EXPECT_IN_CHILD(check) \
  EXPECT_EXIT(std::exit((check)() ? 0 : 1), ::testing::ExitedWithCode(0), "")

namespace quorvex::testing {

/// Passes `ok` through, writing `what` to standard error when it is false.
inline bool Report(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "check failed: %s\n", what.c_str());
  return ok;
}

}  // namespace quorvex::testing
