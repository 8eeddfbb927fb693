// Detached threads, kept for the next piece of work when theirs is done.
//
// Creating a thread costs the kernel a task, a kernel stack and a wake-up of
// a new task on every start, and the thread's end costs as much again. So a
// thread whose work has ended parks for a while, and the next start hands
// it the new work instead of creating one. The park is bounded in count (a
// burst of thousands of sessions does not leave thousands of threads
// behind) and in time (an idle relay gives its threads back).
//
// Each thread runs on a stack of its own mapping, its worker at the top
// (posix/worker.h). A thread cannot unmap the stack it runs on, so one that
// leaves the park is joined by the next one to leave, which unmaps it then.
// Parking and retiring take no memory: both lists run through the workers.

#include "platform/thread.h"

#include "platform/posix/heap_trim.h"
#include "platform/posix/thread_park.h"
#include "platform/posix/worker.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace quorvex {
namespace {

/// A floor the build may set under every stack: the sanitizers' run-times
/// keep their own data on a thread's stack and refuse, or overflow, a
/// pre-allocated one smaller than that.
constexpr std::size_t kBuildStackFloor = QUORVEX_THREAD_STACK_FLOOR;

/// The requested size, raised to the platform's minimum (below it the
/// thread library refuses the stack) and to the build's floor.
std::size_t StackSizeOf(std::size_t requested) {
  long minimum = ::sysconf(_SC_THREAD_STACK_MIN);
  if (minimum <= 0) minimum = PTHREAD_STACK_MIN;
  return std::max({requested, static_cast<std::size_t>(minimum), kBuildStackFloor});
}

timespec Later(timespec time, long milliseconds) {
  time.tv_sec += milliseconds / 1000;
  time.tv_nsec += (milliseconds % 1000) * 1000000L;
  if (time.tv_nsec >= 1000000000L) {
    time.tv_sec += 1;
    time.tv_nsec -= 1000000000L;
  }
  return time;
}

/// Waits on the worker's semaphore until `deadline`; true when woken.
bool WaitUntil(Worker* worker, const timespec& deadline) {
  for (;;) {
    if (::sem_timedwait(&worker->wake, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

/// True when the worker was handed work within the idle time.
bool WaitForWork(Worker* worker) {
  // The wall clock, not the monotonic one: a clock step only makes one idle
  // wait shorter or longer, and sem_timedwait is the wait that thread
  // checkers know to pair with sem_post.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (HeapTrimOwed()) {
    if (WaitUntil(worker, Later(now, TrailingTrimMs))) return true;
    if (HeapTrimOwed()) TrimHeapIfDue();
  }
  return WaitUntil(worker, Later(now, ParkedThreadIdleSeconds * 1000L));
}

/// The workers parked and those retired. Every member is touched under the
/// lock only.
class ThreadPark {
public:
  bool Start(std::function<void()>& work, std::size_t stackSize);
  std::size_t Parked(std::size_t stackSize);

private:
  static void* Run(void* arg);
  bool Create(std::function<void()>& work, std::size_t stackSize);
  /// Parks the worker; true when it has been handed new work, false when
  /// the park is full or the wait ran out.
  bool Park(Worker* worker);
  /// Queues the ending worker to be joined and joins those queued before.
  void Retire(Worker* worker);
  void Unlink(Worker* worker);

  std::mutex mutex_;
  Worker* parked_ = nullptr;  ///< the last parked first: its stack is warm
  std::size_t parkedCount_ = 0;
  Worker* retired_ = nullptr;  ///< threads that have left the park, still to be joined
};

ThreadPark& ThePark() {
  // Never destroyed: parked threads use it until the process ends.
  static auto* park = new ThreadPark;
  return *park;
}

bool ThreadPark::Start(std::function<void()>& work, std::size_t requestedSize) {
  const std::size_t stackSize = StackSizeOf(requestedSize);
  Worker* worker = nullptr;
  {
    std::lock_guard lock(mutex_);
    worker = parked_;
    while (worker != nullptr && worker->stackRequest != stackSize) worker = worker->next;
    if (worker != nullptr) Unlink(worker);
  }
  if (worker == nullptr) return Create(work, stackSize);
  worker->work = std::move(work);
  // Only a semaphore at its maximum count refuses a post, and a parked
  // worker's is at zero.
  ::sem_post(&worker->wake);
  return true;
}

std::size_t ThreadPark::Parked(std::size_t requestedSize) {
  const std::size_t stackSize = StackSizeOf(requestedSize);
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (Worker* worker = parked_; worker != nullptr; worker = worker->next)
    if (worker->stackRequest == stackSize) ++count;
  return count;
}

bool ThreadPark::Create(std::function<void()>& work, std::size_t stackSize) {
  Worker* worker = MapWorker(stackSize);
  if (worker == nullptr) return false;
  worker->stackRequest = stackSize;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    FreeWorker(worker);
    return false;
  }
  int rc = ::pthread_attr_setstack(&attr, worker->stackBottom, worker->stackSize);
  worker->work = std::move(work);
  if (rc == 0) rc = ::pthread_create(&worker->thread, &attr, Run, worker);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The work goes with the worker, unrun, as the caller was promised.
    FreeWorker(worker);
    return false;
  }
  return true;
}

void* ThreadPark::Run(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  ThreadPark& park = ThePark();
  do {
    // An exception leaving a thread would end the process; the work's own
    // owners (released just below) close what it held.
    try {
      worker->work();
    } catch (...) {
    }
    // What the work captured is released here, on its own thread, before
    // the worker waits for more.
    worker->work = nullptr;
    OweHeapTrim();
  } while (park.Park(worker));
  park.Retire(worker);
  return nullptr;
}

void ThreadPark::Unlink(Worker* worker) {
  if (worker->previous != nullptr) worker->previous->next = worker->next;
  else parked_ = worker->next;
  if (worker->next != nullptr) worker->next->previous = worker->previous;
  worker->next = worker->previous = nullptr;
  worker->parked = false;
  --parkedCount_;
}

bool ThreadPark::Park(Worker* worker) {
  {
    std::lock_guard lock(mutex_);
    if (parkedCount_ >= ParkedThreadLimit) return false;
    worker->previous = nullptr;
    worker->next = parked_;
    if (parked_ != nullptr) parked_->previous = worker;
    parked_ = worker;
    worker->parked = true;
    ++parkedCount_;
  }
  if (WaitForWork(worker)) return true;
  {
    std::lock_guard lock(mutex_);
    if (worker->parked) {
      Unlink(worker);
      return false;
    }
  }
  // A start took this worker just as its wait ran out: the work is coming.
  while (::sem_wait(&worker->wake) != 0) {
    // The only other failure is a semaphore that is not one; running work
    // that was never handed over would be worse than ending.
    if (errno != EINTR) std::abort();
  }
  return true;
}

void ThreadPark::Retire(Worker* worker) {
  Worker* earlier;
  bool parkEmpty;
  {
    std::lock_guard lock(mutex_);
    earlier = retired_;
    worker->next = nullptr;
    retired_ = worker;
    parkEmpty = parked_ == nullptr;
  }
  // Those queued earlier have nothing left to do but return, so the joins
  // are short; each retiring thread joins the ones before it, and only the
  // last to retire waits for the next.
  while (earlier != nullptr) {
    Worker* done = earlier;
    earlier = done->next;
    ::pthread_join(done->thread, nullptr);
    FreeWorker(done);
  }
  // A worker retires with nobody parked only when its wait ran out and it
  // was the last: no work has started for the idle time. Otherwise the park
  // is full and a burst of sessions is ending, each of its threads leaving
  // its heap behind in pieces. Either way the free pages of the heap can go
  // back to the system; during a burst no more often than the trim interval,
  // since each trim walks the whole heap.
  if (parkEmpty) TrimHeap();
  else TrimHeapIfDue();
}

}  // namespace

bool StartDetachedThread(std::function<void()> work, std::size_t stackSize) {
  return ThePark().Start(work, stackSize);
}

std::size_t ParkedThreads(std::size_t stackSize) { return ThePark().Parked(stackSize); }

void SleepMilliseconds(int milliseconds) {
  timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

}  // namespace quorvex
