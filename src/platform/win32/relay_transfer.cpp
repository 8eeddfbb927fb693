// Winsock has no in-kernel path between two sockets: the bytes pass through
// the session's buffer.

#include "platform/relay_transfer.h"

namespace quorvex {

ReceiveResult ForwardOnce(SocketHandle from, SocketHandle to, RelayBuffer& buffer) {
  char* bytes = buffer.Bytes();
  ReceiveResult got = ReceiveSome(from, bytes, buffer.Capacity());
  if (got.status == ReceiveStatus::Data) SendAll(to, bytes, got.count);
  return got;
}

}  // namespace quorvex
