#pragma once
// When the heap's free pages go back to the system. Ended work leaves free
// pages inside the heap that only a trim returns, and a trim walks the whole
// heap: a thread whose work has ended (posix/thread.cpp) says so, and these
// decide whether it is a moment to trim.

namespace quorvex {

/// Notes that work has ended: its frees may have left free pages that only
/// a trim gives back.
void OweHeapTrim();

/// Whether work has ended since the last trim.
bool HeapTrimOwed();

/// Gives the free pages of the heap back now.
void TrimHeap();

/// Trims unless a trim was made within the last trim interval (200 ms):
/// while a burst of work ends, each trim would otherwise walk the heap
/// again. True when it trimmed.
bool TrimHeapIfDue();

/// How long after a trim that was not yet due one ended thread waits to pay
/// it: the trims of a burst's ending threads are spaced by the interval, so
/// the frees after the burst's last trim would otherwise stay.
inline constexpr int TrailingTrimMs = 250;

}  // namespace quorvex
