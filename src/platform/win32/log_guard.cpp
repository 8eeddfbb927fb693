// The guard is a named semaphore of the system's namespace, so every process
// that opens the same name shares it, as the log file's other writers must.

#include "platform/log_guard.h"

#include "platform/win32/windows_headers.h"

namespace quorvex {

bool CreateNamedGuard(const char* name) {
  // The creator's handle is kept open for the life of the process and never
  // closed: the name lives as long as one handle to it is open. A second
  // creation (a second start in one process) takes the same semaphore.
  HANDLE guard = ::CreateSemaphoreA(nullptr, 1, 1, name);
  return guard != nullptr;
}

NamedGuardLock::NamedGuardLock(const char* name) {
  HANDLE guard = ::OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name);
  if (guard == nullptr) return;
  if (::WaitForSingleObject(guard, INFINITE) != WAIT_OBJECT_0) {
    ::CloseHandle(guard);
    return;
  }
  handle_ = guard;
}

NamedGuardLock::~NamedGuardLock() {
  if (handle_ == nullptr) return;
  ::ReleaseSemaphore(static_cast<HANDLE>(handle_), 1, nullptr);
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace quorvex
