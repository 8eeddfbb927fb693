// Heap trims with glibc's malloc_trim, spaced in time.

#include "platform/posix/heap_trim.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <malloc.h>

namespace quorvex {
namespace {

/// Shortest time between two trims while a burst ends.
constexpr std::int64_t kTrimIntervalMs = 200;

/// Set when work has ended since the last trim.
std::atomic<bool> heapTrimOwed{false};

/// True at most once per trim interval, to one caller. Milliseconds of the
/// monotonic clock in 64 bits: in a 32-bit long they would wrap after 24
/// days of uptime, and a trim would then never be due again.
bool TrimDue() {
  static std::atomic<std::int64_t> lastTrimMs{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const std::int64_t nowMs = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  std::int64_t last = lastTrimMs.load(std::memory_order_relaxed);
  return nowMs - last >= kTrimIntervalMs && lastTrimMs.compare_exchange_strong(last, nowMs);
}

}  // namespace

void OweHeapTrim() {
  // Read first: thousands of ends a second would otherwise all write the line.
  if (!heapTrimOwed.load(std::memory_order_relaxed)) heapTrimOwed.store(true, std::memory_order_relaxed);
}

bool HeapTrimOwed() { return heapTrimOwed.load(std::memory_order_relaxed); }

void TrimHeap() {
  heapTrimOwed.store(false, std::memory_order_relaxed);
  ::malloc_trim(0);
}

bool TrimHeapIfDue() {
  if (!TrimDue()) return false;
  TrimHeap();
  return true;
}

}  // namespace quorvex
