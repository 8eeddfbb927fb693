#pragma once
// Threads of the relay are detached: each owns its work and disposes of it
// when its run ends, and nothing joins them.

#include <cstddef>
#include <functional>
#include <memory>
#include <new>

namespace quorvex {

/// What a detached thread runs; the thread destroys it once Run returns.
class ThreadWork {
public:
  virtual ~ThreadWork() = default;
  virtual void Run() = 0;
};

/// Runs `work` on a new detached thread with at least `stackSize` bytes of
/// stack (more where the platform's minimum is larger); false (and `work`
/// destroyed unrun) when the thread cannot be created. An exception thrown
/// by Run ends only that work, after `work` is destroyed. The work is the
/// one allocation a thread costs, which every held session pays.
bool StartDetachedThread(std::unique_ptr<ThreadWork> work, std::size_t stackSize);

/// The same for a function, for threads that are few.
inline bool StartDetachedThread(std::function<void()> work, std::size_t stackSize) {
  struct FunctionWork final : ThreadWork {
    explicit FunctionWork(std::function<void()> function) : function(std::move(function)) {}
    void Run() override { function(); }
    std::function<void()> function;
  };
  std::unique_ptr<ThreadWork> owned;
  try {
    owned = std::make_unique<FunctionWork>(std::move(work));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return StartDetachedThread(std::move(owned), stackSize);
}

/// Sleeps the calling thread.
void SleepMilliseconds(int milliseconds);

}  // namespace quorvex
