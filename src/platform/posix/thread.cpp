#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits.h>
#include <memory>
#include <new>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace quorvex {
namespace {

void* RunWork(void* arg) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  // An exception leaving a thread would end the process; the work's own
  // owners (destroyed with `work`) close what it held.
  try {
    (*work)();
  } catch (...) {
  }
  return nullptr;
}

/// The requested size, raised to the platform's minimum: below it the size
/// is refused and the thread would silently get the default of megabytes.
std::size_t StackSizeOf(std::size_t requested) {
  long minimum = ::sysconf(_SC_THREAD_STACK_MIN);
  if (minimum <= 0) minimum = PTHREAD_STACK_MIN;
  return std::max(requested, static_cast<std::size_t>(minimum));
}

}  // namespace

bool StartDetachedThread(std::function<void()> work, std::size_t stackSize) {
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(work));
  } catch (const std::bad_alloc&) {
    return false;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  if (int rc = pthread_attr_setstacksize(&attr, StackSizeOf(stackSize)); rc != 0) {
    // The thread still runs, on the default stack: it costs memory, not
    // correctness. Said once, not for every session.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      std::fprintf(stderr, "quorvex: pthread_attr_setstacksize failed, default stacks used: %s\n", std::strerror(rc));
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, RunWork, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  owned.release();  // the thread owns it now
  return true;
}

void SleepMilliseconds(int milliseconds) {
  timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0) {
  }
}

}  // namespace quorvex
