// Detached threads, kept for the next piece of work when theirs is done.
//
// Creating a thread costs the kernel a task, a kernel stack and a wake-up of
// a new task on every start, and the thread's end costs as much again. So a
// thread whose work has ended parks for a while, and the next start hands
// it the new work instead of creating one. The park is bounded
// in count (a burst of thousands of sessions does not leave thousands of
// threads behind) and in time (an idle relay gives its threads back).
//
// The threads run on stacks mapped here rather than by the thread library,
// which keeps ended threads' stacks resident for reuse, so that after a
// burst of sessions they would stay in the process for good. A thread
// that leaves the park is joined by the next one to leave, and its stack is
// unmapped then.

#include "platform/thread.h"

#include "platform/posix/memory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace quorvex {
namespace {

/// Most threads parked at once: enough for the sessions a steady stream of
/// clients keeps in flight, few enough that a parked thread's cost (its
/// stack's touched pages and its kernel task) stays small in all; the
/// sizing is in docs/design.md.
constexpr std::size_t kParkedThreadLimit = 128;

/// A thread of the cache, kept at the top of the thread's own stack mapping.
struct Worker {
  pthread_t thread{};
  char* mapping = nullptr;
  std::size_t mappingSize = 0;
  char* stackBottom = nullptr;
  std::size_t stackSize = 0;      ///< what the thread runs on, below the worker
  std::size_t requestedSize = 0;  ///< what a start asks for, to match parked workers by
  std::function<void()> work;
  sem_t wake{};
};

std::size_t PageSize() {
  static const std::size_t size = [] {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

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

void FreeWorker(Worker* worker) {
  char* mapping = worker->mapping;
  const std::size_t mappingSize = worker->mappingSize;
  ::sem_destroy(&worker->wake);
  worker->~Worker();
  ::munmap(mapping, mappingSize);
}

/// Maps a stack of `stackSize` bytes above one inaccessible guard page, so
/// that an overflow faults instead of writing over the next mapping, and
/// builds the worker, with its semaphore, at its top. The top page holds
/// the thread library's descriptor of the thread anyway, so the worker
/// costs no page of its own; on the heap, the workers of threads made at
/// different moments of a burst pinned pages all over it long after the
/// burst's sessions had gone.
Worker* MapWorker(std::size_t stackSize) {
  const std::size_t page = PageSize();
  const std::size_t workerSize = (sizeof(Worker) + 63) / 64 * 64;
  const std::size_t usable = (stackSize + workerSize + page - 1) / page * page;
  void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(mapping);
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    ::munmap(mapping, usable + page);
    return nullptr;
  }
  auto* worker = new (base + page + usable - workerSize) Worker;
  if (::sem_init(&worker->wake, 0, 0) != 0) {
    worker->~Worker();
    ::munmap(mapping, usable + page);
    return nullptr;
  }
  worker->mapping = base;
  worker->mappingSize = usable + page;
  worker->stackBottom = base + page;
  worker->stackSize = usable - workerSize;
  worker->requestedSize = stackSize;
  return worker;
}

/// Shortest time between two trims of the heap while a burst ends.
constexpr long kTrimIntervalMs = 200;

/// True at most once per trim interval, to one caller.
bool TrimDue() {
  static std::atomic<long> lastTrimMs{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const long nowMs = now.tv_sec * 1000 + now.tv_nsec / 1000000;
  long last = lastTrimMs.load(std::memory_order_relaxed);
  return nowMs - last >= kTrimIntervalMs && lastTrimMs.compare_exchange_strong(last, nowMs);
}

/// Set when work has ended since the last trim: its frees may have left
/// free pages that only a trim gives back.
std::atomic<bool> heapTrimOwed{false};

void OweHeapTrim() {
  // Read first: thousands of ends a second would otherwise all write the line.
  if (!heapTrimOwed.load(std::memory_order_relaxed)) heapTrimOwed.store(true, std::memory_order_relaxed);
}

void TrimHeap() {
  heapTrimOwed.store(false, std::memory_order_relaxed);
  GiveBackFreeHeap();
}

/// How long a parked worker waits before it pays a trim still owed: the
/// trims of a burst's retiring threads are spaced by the interval, so the
/// frees after the burst's last trim would otherwise stay until the park
/// empties, seconds later.
constexpr long kTrailingTrimMs = 250;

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
  if (heapTrimOwed.load(std::memory_order_relaxed)) {
    timespec trimAt = now;
    trimAt.tv_nsec += kTrailingTrimMs * 1000000L;
    if (trimAt.tv_nsec >= 1000000000L) {
      trimAt.tv_sec += 1;
      trimAt.tv_nsec -= 1000000000L;
    }
    if (WaitUntil(worker, trimAt)) return true;
    if (heapTrimOwed.load(std::memory_order_relaxed) && TrimDue()) TrimHeap();
  }
  timespec deadline = now;
  deadline.tv_sec += ParkedThreadIdleSeconds;
  return WaitUntil(worker, deadline);
}

class ThreadCache {
public:
  // Parking never allocates, so a thread can always park or retire.
  ThreadCache() { parked_.reserve(kParkedThreadLimit); }

  bool Start(std::function<void()>& work, std::size_t stackSize);

private:
  static void* Run(void* arg);
  bool Create(std::function<void()>& work, std::size_t stackSize);
  /// Parks the worker; true when it has been handed new work, false when
  /// the park is full or the wait ran out.
  bool Park(Worker* worker);
  /// Queues the ending worker to be joined and joins those queued before.
  void Retire(Worker* worker);

  std::mutex mutex_;
  std::vector<Worker*> parked_;  ///< the last parked is taken first: its stack is warm
  std::vector<Worker*> retired_;
};

ThreadCache& Cache() {
  // Never destroyed: parked threads use it until the process ends.
  static auto* cache = [] {
    LimitHeapSpread();
    return new ThreadCache;
  }();
  return *cache;
}

bool ThreadCache::Start(std::function<void()>& work, std::size_t requestedSize) {
  const std::size_t stackSize = StackSizeOf(requestedSize);
  Worker* worker = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto match = std::find_if(parked_.rbegin(), parked_.rend(),
                              [stackSize](const Worker* w) { return w->requestedSize == stackSize; });
    if (match != parked_.rend()) {
      worker = *match;
      parked_.erase(std::next(match).base());
    }
  }
  if (worker == nullptr) return Create(work, stackSize);
  worker->work = std::move(work);
  // Only a semaphore at its maximum count refuses a post, and a parked
  // worker's is at zero.
  ::sem_post(&worker->wake);
  return true;
}

bool ThreadCache::Create(std::function<void()>& work, std::size_t stackSize) {
  Worker* worker = MapWorker(stackSize);
  if (worker == nullptr) return false;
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

void* ThreadCache::Run(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  ThreadCache& cache = Cache();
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
  } while (cache.Park(worker));
  cache.Retire(worker);
  return nullptr;
}

bool ThreadCache::Park(Worker* worker) {
  {
    std::lock_guard lock(mutex_);
    if (parked_.size() < kParkedThreadLimit) {
      parked_.push_back(worker);
    } else {
      worker = nullptr;
    }
  }
  if (worker == nullptr) return false;
  if (WaitForWork(worker)) return true;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(parked_.begin(), parked_.end(), worker);
    if (it != parked_.end()) {
      parked_.erase(it);
      return false;
    }
  }
  // A start took this worker just as its wait ran out: the work is coming.
  while (::sem_wait(&worker->wake) != 0) {
  }
  return true;
}

void ThreadCache::Retire(Worker* worker) {
  std::vector<Worker*> earlier;
  bool parkEmpty;
  {
    std::lock_guard lock(mutex_);
    earlier.swap(retired_);
    retired_.push_back(worker);
    parkEmpty = parked_.empty();
  }
  // Those queued earlier have nothing left to do but return, so the joins
  // are short; each retiring thread joins the ones before it, and only the
  // last to retire waits for the next.
  for (Worker* done : earlier) {
    ::pthread_join(done->thread, nullptr);
    FreeWorker(done);
  }
  // A worker retires with nobody parked only when its wait ran out and it
  // was the last: no work has started for the idle time. Otherwise the park
  // is full and a burst of sessions is ending, each of its threads leaving
  // its heap behind in pieces. Either way the free pages of the heap can go
  // back to the system; during a burst no more often than the trim interval,
  // since each trim walks the whole heap.
  if (parkEmpty || TrimDue()) TrimHeap();
}

}  // namespace

bool StartDetachedThread(std::function<void()> work, std::size_t stackSize) {
  return Cache().Start(work, stackSize);
}

int AcceptingThreadLimit() { return static_cast<int>(kParkedThreadLimit); }

void SleepMilliseconds(int milliseconds) {
  timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0) {
  }
}

}  // namespace quorvex
