// The POSIX guard lives inside the process: a named semaphore would outlive
// a process killed while holding it and block every later line of every
// later start. The log file itself takes each line in one appending write,
// so lines of other processes cannot interleave with ours either.

#include "platform/log_guard.h"

#include <map>
#include <mutex>
#include <string>

namespace quorvex {
namespace {

struct GuardTable {
  std::mutex mutex;
  std::map<std::string, std::mutex*> guards;
};

GuardTable& Table() {
  static auto* table = new GuardTable;  // never destroyed: see sockets.cpp
  return *table;
}

}  // namespace

bool CreateNamedGuard(const char* name) {
  GuardTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto& guard = table.guards[name];
  if (guard == nullptr) guard = new std::mutex;  // lives as long as the process
  return true;
}

NamedGuardLock::NamedGuardLock(const char* name) {
  GuardTable& table = Table();
  std::mutex* guard = nullptr;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.guards.find(name);
    if (it != table.guards.end()) guard = it->second;
  }
  if (guard == nullptr) return;
  guard->lock();
  handle_ = guard;
}

NamedGuardLock::~NamedGuardLock() {
  if (handle_ != nullptr) static_cast<std::mutex*>(handle_)->unlock();
}

}  // namespace quorvex
