// Detached threads on stacks of the size asked for; glibc keeps the stacks
// of ended threads for the next ones (docs/design.md, "Session threads").

#include "platform/thread.h"

#include "platform/posix/heap_trim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace quorvex {
namespace {

/// A floor the build may set under every stack: the sanitizers' run-times
/// keep their own data on a thread's stack and overflow one smaller than
/// that.
constexpr std::size_t kBuildStackFloor = QUORVEX_THREAD_STACK_FLOOR;

/// The requested size, raised to the platform's minimum (below it the
/// thread library refuses the stack) and to the build's floor.
std::size_t StackSizeOf(std::size_t requested) {
  long minimum = ::sysconf(_SC_THREAD_STACK_MIN);
  if (minimum <= 0) minimum = PTHREAD_STACK_MIN;
  return std::max({requested, static_cast<std::size_t>(minimum), kBuildStackFloor});
}

/// Set while an ended thread waits to pay the trim owed by the frees after
/// the last one; at most one waits.
std::atomic<bool> trailingTrimWaits{false};

/// The heap trim owed by a thread whose work has ended: now if none was
/// made within the trim interval, otherwise once the interval has passed,
/// paid by one ended thread for all that end meanwhile.
void TrimAfterWork() {
  OweHeapTrim();
  if (TrimHeapIfDue()) return;
  if (trailingTrimWaits.exchange(true)) return;
  ::timespec delay{0, TrailingTrimMs * 1000000L};
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
  // Cleared before the trim: a thread that ends after this trim began
  // finds none waiting and sees to its own.
  trailingTrimWaits = false;
  if (HeapTrimOwed()) TrimHeap();
}

void* RunWork(void* arg) {
  {
    std::unique_ptr<ThreadWork> work(static_cast<ThreadWork*>(arg));
    // An exception leaving a thread would end the process; the work's own
    // owners (destroyed with `work`) close what it held.
    try {
      work->Run();
    } catch (...) {
    }
  }
  TrimAfterWork();
  return nullptr;
}

}  // namespace

bool StartDetachedThread(std::unique_ptr<ThreadWork> owned, std::size_t stackSize) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  int rc = ::pthread_attr_setstacksize(&attr, StackSizeOf(stackSize));
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, RunWork, owned.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  owned.release();  // the thread owns it now
  return true;
}

void SleepMilliseconds(int milliseconds) {
  timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

}  // namespace quorvex
