#pragma once
// Threads of the relay are detached: each owns its work and disposes of it
// when its run ends, and nothing joins them.

#include <cstddef>
#include <functional>

namespace quorvex {

/// Small stacks keep thousands of idle session threads cheap.
inline constexpr std::size_t SessionStackSize = 128 * 1024;
inline constexpr std::size_t ListenerStackSize = 256 * 1024;

/// Runs `work` on a new detached thread; false (and `work` dropped unrun)
/// when the thread cannot be created.
bool StartDetachedThread(std::function<void()> work, std::size_t stackSize);

/// Sleeps the calling thread.
void SleepMilliseconds(int milliseconds);

}  // namespace quorvex
