// Winsock has no in-kernel path between two sockets: the bytes pass through
// the direction's buffer.

#include "platform/relay_transfer.h"

namespace quorvex {

ForwardResult ForwardOnce(SocketHandle from, SocketHandle to, RelayBuffer& pending, bool) {
  return ForwardThroughBuffer(from, to, pending);
}

}  // namespace quorvex
