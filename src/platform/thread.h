#pragma once
// Threads of the relay are detached: each owns its work and disposes of it
// when its run ends, and nothing joins them.

#include <cstddef>
#include <functional>

namespace quorvex {

/// Runs `work` on a new detached thread with at least `stackSize` bytes of
/// stack (more where the platform's minimum is larger); false (and `work`
/// dropped unrun) when the thread cannot be created. An exception thrown by
/// `work` ends only that work, after `work` is destroyed.
bool StartDetachedThread(std::function<void()> work, std::size_t stackSize);

/// Sleeps the calling thread.
void SleepMilliseconds(int milliseconds);

}  // namespace quorvex
