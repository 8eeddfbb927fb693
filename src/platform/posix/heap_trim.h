#pragma once
// When the heap's free pages go back to the system. Ended work leaves free
// pages inside the heap that only a trim returns, and a trim walks the whole
// heap: the thread park (posix/thread.cpp) says when work ends and when a
// thread leaves, and these decide whether it is a moment to trim.

namespace quorvex {

/// Notes that work has ended: its frees may have left free pages that only
/// a trim gives back.
void OweHeapTrim();

/// Whether work has ended since the last trim.
bool HeapTrimOwed();

/// Gives the free pages of the heap back now.
void TrimHeap();

/// Trims unless a trim was made within the last trim interval (200 ms):
/// while a burst of work ends, each trim would otherwise walk the heap again.
void TrimHeapIfDue();

/// How long a parked thread waits for work before it pays a trim still
/// owed: the trims of a burst's leaving threads are spaced by the interval,
/// so the frees after the burst's last trim would otherwise stay until the
/// park empties, seconds later.
inline constexpr int TrailingTrimMs = 250;

}  // namespace quorvex
