#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace quorvex {

/// How long a session may go without a byte moved either way (IdleSeconds,
/// and HalfClosedSeconds once one of its sides has ended):
/// the relay's wait takes the time left as its time-out, and a wait that
/// found nothing once the time is out ends the session as a side's end does.
/// Without a limit (0 or less) the wait has no time-out and the clock is
/// never read.
class IdleLimit {
public:
  using Clock = std::chrono::steady_clock;

  explicit IdleLimit(std::int32_t idleSeconds)
      : limit_(std::chrono::seconds(std::max<std::int32_t>(idleSeconds, 0))) {
    Moved();
  }

  /// Whether there is a limit at all (IdleSeconds above 0).
  bool Limited() const { return limit_.count() != 0; }

  /// Bytes moved: the idle time starts again.
  void Moved() {
    if (Limited()) Moved(Clock::now());
  }
  /// The same at a time the caller read, as WaitMs and RanOut take one.
  void Moved(Clock::time_point now) { lastMoved_ = now; }

  /// The time-out for the next wait in milliseconds; -1 without a limit.
  /// Capped at what a wait takes: a wait that ends early finds the time
  /// not out yet and waits again.
  int WaitMs() const { return Limited() ? WaitMs(Clock::now()) : -1; }
  int WaitMs(Clock::time_point now) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastMoved_ + limit_ - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
  }

  /// Whether the session has been idle for the whole limit.
  bool RanOut() const { return Limited() && RanOut(Clock::now()); }
  bool RanOut(Clock::time_point now) const { return now - lastMoved_ >= limit_; }

private:
  std::chrono::seconds limit_;
  Clock::time_point lastMoved_{};
};

}  // namespace quorvex
