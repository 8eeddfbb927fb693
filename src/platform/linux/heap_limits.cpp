// glibc's malloc settings, made once at the start.

#include "platform/heap.h"

#include <malloc.h>

namespace quorvex {
namespace {

/// glibc gives every thread that meets a locked arena an arena of its own,
/// up to eight per core, and an arena keeps what it once held. A session
/// allocates a few hundred bytes, almost all of it freed by the thread that
/// took it, so the per-thread cache in front of the arenas absorbs nearly
/// every call and two arenas are enough for the rest.
constexpr int kArenas = 2;

/// Free memory at the top of an arena above this goes back at once; the
/// default grows with the largest block ever freed, up to 32 MiB, and a
/// burst of sessions would leave that much behind.
constexpr int kTrimThreshold = 256 * 1024;

}  // namespace

void LimitHeapSpread() {
  // mallopt reports failure with 0; either setting failing leaves glibc's
  // default, which costs memory and nothing else.
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace quorvex
