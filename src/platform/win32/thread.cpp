#include "platform/thread.h"

#include "platform/win32/windows_headers.h"

#include <memory>
#include <new>

namespace quorvex {
namespace {

DWORD WINAPI RunWork(void* arg) {
  std::unique_ptr<ThreadWork> work(static_cast<ThreadWork*>(arg));
  // An exception leaving a thread would end the process; the work's own
  // owners (destroyed with `work`) close what it held.
  try {
    work->Run();
  } catch (...) {
  }
  return 0;
}

}  // namespace

bool StartDetachedThread(std::unique_ptr<ThreadWork> owned, std::size_t stackSize) {
  // The size is what the thread reserves, not what it commits at once: the
  // executable's default reserve would otherwise apply to every session.
  HANDLE thread = ::CreateThread(nullptr, stackSize, RunWork, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 nullptr);
  if (thread == nullptr) return false;
  owned.release();  // the thread owns it now
  // Nothing joins a relay thread: closing the handle leaves it running.
  ::CloseHandle(thread);
  return true;
}

void SleepMilliseconds(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

}  // namespace quorvex
