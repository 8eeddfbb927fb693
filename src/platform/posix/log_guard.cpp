// The POSIX guard lives inside the process: a named semaphore would outlive
// a process killed while holding it and block every later line of every
// later start. The log file itself takes each line in one appending write,
// so lines of other processes cannot interleave with ours either. Within
// the process lines need one order only, so one mutex serves every name.

#include "platform/log_guard.h"

#include <atomic>
#include <mutex>

namespace quorvex {
namespace {

struct Guard {
  std::mutex mutex;
  std::atomic<bool> created{false};
};

Guard& TheGuard() {
  static auto* guard = new Guard;  // never destroyed: sessions may log at exit
  return *guard;
}

}  // namespace

bool CreateNamedGuard(const char*) {
  TheGuard().created.store(true, std::memory_order_release);
  return true;
}

NamedGuardLock::NamedGuardLock(const char*) {
  Guard& guard = TheGuard();
  if (!guard.created.load(std::memory_order_acquire)) return;
  guard.mutex.lock();
  handle_ = &guard;
}

NamedGuardLock::~NamedGuardLock() {
  if (handle_ != nullptr) static_cast<Guard*>(handle_)->mutex.unlock();
}

}  // namespace quorvex
