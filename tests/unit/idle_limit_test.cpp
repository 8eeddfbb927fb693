/*
 * Checks how IdleLimit turns a limit in seconds into the milliseconds a wait may take, passing in
 * clock readings instead of sleeping wherever a limit is set.
 */
#include "relay/idle_limit.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

using namespace std::chrono_literals;

TEST(IdleLimit, WithoutALimitTheWaitHasNoTimeOutAndNeverRunsOut) {
  for (std::int32_t seconds : {0, -1, INT32_MIN}) {
    IdleLimit idle(seconds);
    EXPECT_FALSE(idle.Limited()) << seconds;
    EXPECT_EQ(idle.WaitMs(), -1) << seconds;
    EXPECT_FALSE(idle.RanOut()) << seconds;
  }
}

TEST(IdleLimit, TheWaitGetsTheTimeLeftAndMovedBytesStartItAgain) {
  const auto start = IdleLimit::Clock::now();
  IdleLimit idle(2);
  // Ties the count to the test's own reading, so the exact values below do not depend on how fast
  // it runs.
  idle.Moved(start);
  EXPECT_EQ(idle.WaitMs(start), 2000);
  EXPECT_EQ(idle.WaitMs(start + 1500ms), 500);
  EXPECT_EQ(idle.WaitMs(start + 1999999us), 1);  // rounded up: never a busy wait of 0 before the end
  EXPECT_FALSE(idle.RanOut(start + 1999ms));
  EXPECT_TRUE(idle.RanOut(start + 2s));
  EXPECT_EQ(idle.WaitMs(start + 3s), 0);
  idle.Moved(start + 3s);
  EXPECT_FALSE(idle.RanOut(start + 4s));
  EXPECT_EQ(idle.WaitMs(start + 4s), 1000);
}

TEST(IdleLimit, ALimitBeyondWhatAWaitTakesIsWaitedOutInParts) {
  const auto start = IdleLimit::Clock::now();
  IdleLimit idle(INT32_MAX);
  idle.Moved(start);
  EXPECT_EQ(idle.WaitMs(start), INT32_MAX);
  // The longest single wait ends after INT32_MAX milliseconds, about 24.8 days, with the limit in
  // seconds still far off.
  EXPECT_FALSE(idle.RanOut(start + std::chrono::milliseconds(INT32_MAX)));
  EXPECT_TRUE(idle.RanOut(start + std::chrono::seconds(INT32_MAX)));
}

}  // namespace
}  // namespace quorvex
