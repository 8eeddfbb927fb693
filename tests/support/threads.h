#pragma once
// What the test program's own threads are doing, where the system tells.

#include <optional>

namespace quorvex::testing {

/// Threads of this process blocked in an accept at this moment; none where
/// the system does not tell.
std::optional<int> ThreadsInAccept();

}  // namespace quorvex::testing
