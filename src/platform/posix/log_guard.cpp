// The POSIX guard lives inside the process: a named semaphore would outlive
// a process killed while holding it and block every later line of every
// later start. The log file itself takes each line in one appending write,
// so lines of other processes cannot interleave with ours either.

#include "platform/log_guard.h"

#include <atomic>
#include <map>
#include <mutex>
#include <sched.h>
#include <string>

namespace quorvex {
namespace {

struct NamedGuard {
  explicit NamedGuard(std::string guardName) : name(std::move(guardName)) {}
  std::string name;
  std::mutex mutex;
};

struct GuardTable {
  std::mutex mutex;
  std::map<std::string, NamedGuard*> guards;
  /// The guard found last: every log line asks for the same one, and the
  /// table's own lock would otherwise be taken twice per line.
  std::atomic<NamedGuard*> last{nullptr};
};

GuardTable& Table() {
  static auto* table = new GuardTable;  // never destroyed: see sockets.cpp
  return *table;
}

NamedGuard* FindGuard(const char* name) {
  GuardTable& table = Table();
  NamedGuard* guard = table.last.load(std::memory_order_acquire);
  if (guard != nullptr && guard->name == name) return guard;
  std::lock_guard lock(table.mutex);
  auto it = table.guards.find(name);
  if (it == table.guards.end()) return nullptr;
  table.last.store(it->second, std::memory_order_release);
  return it->second;
}

/// How many times a waiter looks again before it sleeps. A line holds the
/// guard for about one write, a few microseconds; sleeping and being woken
/// costs the waiter and the holder far more than that, and with thousands
/// of sessions a second the guard is often held when a line comes.
constexpr int kLooksBeforeSleeping = 200;

void Lock(std::mutex& mutex) {
  for (int look = 0; look < kLooksBeforeSleeping; ++look) {
    if (mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (look % 50 == 49) sched_yield();  // the holder may be waiting for this CPU
  }
  mutex.lock();
}

}  // namespace

bool CreateNamedGuard(const char* name) {
  GuardTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto& guard = table.guards[name];
  if (guard == nullptr) guard = new NamedGuard(name);  // lives as long as the process
  return true;
}

NamedGuardLock::NamedGuardLock(const char* name) {
  NamedGuard* guard = FindGuard(name);
  if (guard == nullptr) return;
  Lock(guard->mutex);
  handle_ = guard;
}

NamedGuardLock::~NamedGuardLock() {
  if (handle_ != nullptr) static_cast<NamedGuard*>(handle_)->mutex.unlock();
}

}  // namespace quorvex
