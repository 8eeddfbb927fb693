#pragma once
// How the process's heap is kept small: few malloc arenas, and free memory
// handed back to the system once the relay goes quiet.

namespace quorvex {

/// Caps the malloc arenas and lowers the trim threshold. Called once, before
/// the second thread of the process allocates.
void LimitHeapSpread();

/// Returns the free pages of every arena to the system.
void GiveBackFreeHeap();

}  // namespace quorvex
