/*
 * Reports no count, so a caller must take the result as unknown, not as zero.
 */
#include "support/threads.h"

namespace quorvex::testing {

std::optional<int> ThreadsInAccept() { return std::nullopt; }

}  // namespace quorvex::testing
