#pragma once
// The named guard that lets one log line through at a time. Win32 uses a
// named semaphore, shared by every process that opens the name; POSIX keeps
// one guard inside the process for every name, so a holder that dies
// cannot leave it locked for later runs.

namespace quorvex {

/// Creates the guard (or takes the existing one of that name) and keeps it
/// for the life of the process. False when it cannot be created.
bool CreateNamedGuard(const char* name);

/// Holds the named guard for its lifetime; `Held()` is false when no guard of
/// that name exists (POSIX: no guard at all), or it could not be waited on,
/// and nothing is held.
class NamedGuardLock {
public:
  explicit NamedGuardLock(const char* name);
  ~NamedGuardLock();
  NamedGuardLock(const NamedGuardLock&) = delete;
  NamedGuardLock& operator=(const NamedGuardLock&) = delete;

  bool Held() const { return handle_ != nullptr; }

private:
  void* handle_ = nullptr;
};

}  // namespace quorvex
