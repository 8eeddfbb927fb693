// The socket layer's two address families, on the real calls of whichever
// platform the tests are built for.

#include "platform/sockets.h"
#include "relay/addresses.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

class DualStack : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
    if (!IPv6Supported()) GTEST_SKIP() << "no IPv6 on this system";
  }
  void TearDown() override { SocketLayerShutdown(); }
};

TEST_F(DualStack, AnIPv6SocketTakesIPv6OnlyAndNamesItsPeer) {
  // An IPv4 socket holds the port first: the IPv6 one can take the same
  // port only because it leaves IPv4 alone.
  OwnedSocket v4(OpenTcpSocket());
  ASSERT_TRUE(BindAnyAddress(v4.Get(), 0));
  const std::uint16_t port = LocalPort(v4.Get());
  ASSERT_NE(port, 0);
  OwnedSocket listening(OpenTcpSocket(AddressFamily::IPv6));
  ASSERT_TRUE(listening.Valid());
  ASSERT_TRUE(BindAnyAddress(listening.Get(), port, AddressFamily::IPv6));
  ASSERT_TRUE(ListenOn(listening.Get(), 5));
  EXPECT_EQ(LocalPort(listening.Get()), port);

  IpAddress loopback;
  loopback.family = AddressFamily::IPv6;
  loopback.bytes[15] = 1;
  OwnedSocket client(OpenTcpSocket(AddressFamily::IPv6));
  ASSERT_TRUE(ConnectTo(client.Get(), loopback, port, 5000));
  AcceptResult accepted = AcceptClient(listening.Get());
  OwnedSocket served(accepted.socket);
  ASSERT_TRUE(served.Valid());
  EXPECT_EQ(accepted.peer, loopback);

  // An IPv4 client of that port finds the IPv4 socket, which does not
  // listen, and not the IPv6 one.
  OwnedSocket refused(OpenTcpSocket());
  EXPECT_FALSE(ConnectTo(refused.Get(), IpAddress::FromIPv4(*ParseDottedIPv4("127.0.0.1")), port, 5000));
}

}  // namespace
}  // namespace quorvex
