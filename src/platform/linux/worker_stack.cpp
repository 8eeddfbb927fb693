// Stacks of the thread park, mapped here rather than by the thread library.
// glibc keeps the stacks of ended threads for reuse, up to 40 MiB of them,
// and on a stack as small as a session's it gives back none of the pages
// the thread touched: after a burst of sessions they would stay in the
// process for good (the figures are in docs/design.md).

#include "platform/posix/worker.h"

#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace quorvex {
namespace {

std::size_t PageSize() {
  static const std::size_t size = [] {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

}  // namespace

// The stack lies above one inaccessible guard page, so that an overflow
// faults instead of writing over the next mapping. The worker sits at the
// top: the thread library puts its descriptor of the thread there anyway,
// so the worker costs no page of its own; on the heap, the workers of
// threads made at different moments of a burst pinned pages all over it
// long after the burst's sessions had gone.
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
  return worker;
}

void FreeWorker(Worker* worker) {
  char* mapping = worker->mapping;
  const std::size_t mappingSize = worker->mappingSize;
  ::sem_destroy(&worker->wake);
  worker->~Worker();
  ::munmap(mapping, mappingSize);
}

}  // namespace quorvex
