#pragma once
// A thread of the thread park (posix/thread.cpp) and the stack it runs on.
// The stack is mapped by the system's own file (linux/worker_stack.cpp),
// with the worker at its top.

#include <cstddef>
#include <functional>
#include <pthread.h>
#include <semaphore.h>

namespace quorvex {

/// One thread of the park: the work it runs, the semaphore it waits on for
/// the next, its links in the park's lists and the stack it runs on. The
/// park's lists run through the workers, so that parking and retiring never
/// allocate.
struct Worker {
  pthread_t thread{};
  std::function<void()> work;
  sem_t wake{};
  std::size_t stackRequest = 0;  ///< the stack size starts ask for, to match parked workers by
  Worker* next = nullptr;        ///< in the parked or the retired list
  Worker* previous = nullptr;    ///< in the parked list
  bool parked = false;           ///< in the parked list (changed under the park's lock)
  char* stackBottom = nullptr;   ///< lowest address of the stack the thread runs on
  std::size_t stackSize = 0;     ///< bytes of that stack, below the worker
  char* mapping = nullptr;       ///< the whole mapping, guard page included
  std::size_t mappingSize = 0;
};

/// A worker built at the top of a stack mapped for it, with at least
/// `stackSize` bytes below it and its semaphore made, ready for a thread to
/// be started on the stack; nullptr when memory or a semaphore is lacking.
Worker* MapWorker(std::size_t stackSize);

/// Destroys a worker whose thread has ended (or never started) and unmaps
/// its stack.
void FreeWorker(Worker* worker);

}  // namespace quorvex
