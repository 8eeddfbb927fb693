#pragma once

#include <atomic>
#include <cstdint>

namespace quorvex {

/// The live-session count and its limit, held by the service object and
/// shared by the listener (which takes slots) and the sessions (which give
/// them back). Atomics stand in for the platform's hand-off to a main thread.
struct SessionSlots {
  std::atomic<std::int32_t> MaxSessions{1};
  std::atomic<std::int32_t> ActiveSessions{0};

  /// Takes a slot when one is free, in one step: several threads may admit
  /// clients at once.
  bool TryTakeSlot() {
    std::int32_t active = ActiveSessions.load();
    while (active < MaxSessions.load()) {
      if (ActiveSessions.compare_exchange_weak(active, active + 1)) return true;
    }
    return false;
  }
  void GiveBackSlot() { ActiveSessions.fetch_sub(1); }

  /// Connections from an AcceptProxyFrom network whose header has not come
  /// yet. They hold no slot (they are not admitted before the header names
  /// their client), but each holds a thread, so at most MaxSessions wait.
  std::atomic<std::int32_t> AwaitingHeader{0};
  bool TryTakeHeaderWait() {
    std::int32_t waiting = AwaitingHeader.load();
    while (waiting < MaxSessions.load()) {
      if (AwaitingHeader.compare_exchange_weak(waiting, waiting + 1)) return true;
    }
    return false;
  }
  void GiveBackHeaderWait() { AwaitingHeader.fetch_sub(1); }
};

}  // namespace quorvex
