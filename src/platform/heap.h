#pragma once
// The process's heap, where the platform's allocator must be told how to
// stay small.

namespace quorvex {

/// Holds the allocator to few arenas and gives free memory at the top of
/// the heap back early, so that a burst of short work on many threads
/// leaves neither arenas nor freed memory behind for good (glibc); does
/// nothing where the allocator needs no such telling (Win32). Called once,
/// at the start, before the threads that do the work allocate.
void LimitHeapSpread();

}  // namespace quorvex
