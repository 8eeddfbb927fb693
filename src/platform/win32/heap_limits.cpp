#include "platform/heap.h"

namespace quorvex {

// One process heap serves every thread, and it decommits large free blocks
// by itself: there is nothing to limit.
void LimitHeapSpread() {}

}  // namespace quorvex
