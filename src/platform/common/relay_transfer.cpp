// The transfer step every platform has: through the direction's buffer.

#include "platform/relay_transfer.h"

namespace quorvex {

bool SendPending(SocketHandle to, RelayBuffer& pending) {
  SendResult sent = SendSome(to, pending.Pending(), pending.PendingCount());
  if (sent.failed) {
    pending.Release();
    return false;
  }
  // A short send still counts as success: if 600 of 1000 pending bytes go out, 400 stay for a
  // later call.
  pending.Consume(sent.count);
  return true;
}

ForwardResult ForwardThroughBuffer(SocketHandle from, SocketHandle to, RelayBuffer& pending) {
  ReceiveResult got = ReceiveSome(from, pending.Bytes(), pending.Capacity());
  if (got.status != ReceiveStatus::Data) {
    pending.Release();
    return {got};
  }
  pending.Hold(got.count);
  // The second field is true when the destination failed, even though the receive status still
  // says Data.
  return {got, !SendPending(to, pending)};
}

}  // namespace quorvex
