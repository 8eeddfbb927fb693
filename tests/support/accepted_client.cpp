/*
 * Makes both ends of one loopback connection, using a listening socket that lives only for the
 * call.
 */
#include "support/accepted_client.h"

#include "relay/addresses.h"

#include <gtest/gtest.h>

namespace quorvex::testing {

AcceptedClient AcceptFrom(const std::string& from) {
  OwnedSocket listening(OpenTcpSocket());
  EXPECT_TRUE(BindAnyAddress(listening.Get(), 0));
  EXPECT_TRUE(ListenOn(listening.Get(), 5));
  AcceptedClient accepted;
  // The kernel completes the handshake from the listen queue, so connecting before the accept does
  // not block this single thread.
  accepted.client = ConnectFrom(from, LocalPort(listening.Get()));
  AcceptResult result = AcceptClient(listening.Get(), SocketMode::NonBlocking);
  EXPECT_NE(result.socket, InvalidSocket);
  accepted.session = OwnedSocket(result.socket);
  accepted.address = FormatIpAddress(result.peer);
  return accepted;
}

}  // namespace quorvex::testing
