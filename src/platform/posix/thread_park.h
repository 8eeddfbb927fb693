#pragma once
// The thread park behind StartDetachedThread (posix/thread.cpp): what it
// holds, for those who look at it from outside.

#include <cstddef>

namespace quorvex {

/// Most threads parked at once: enough for the sessions a steady stream of
/// clients keeps in flight, few enough that a parked thread's cost (its
/// stack's touched pages and its kernel task) stays small in all; the
/// sizing is in docs/design.md.
inline constexpr std::size_t ParkedThreadLimit = 128;

/// Threads parked now that a start asking for `stackSize` bytes of stack
/// would be handed.
std::size_t ParkedThreads(std::size_t stackSize);

}  // namespace quorvex
