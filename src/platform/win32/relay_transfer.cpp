// Winsock has no in-kernel path between two sockets: the bytes pass through
// the direction's buffer.

#include "platform/relay_transfer.h"

namespace quorvex {

ForwardResult ForwardOnce(SocketHandle from, SocketHandle to, RelayBuffer& pending, bool) {
  return ForwardThroughBuffer(from, to, pending);
}

bool KernelPathExists() { return false; }

// With no kernel path there is no choice to make: the session never asks.
bool StepWaitingAt(SocketHandle, std::size_t) { return false; }

}  // namespace quorvex
