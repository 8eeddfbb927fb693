// SendProxy through the real executable: the backend of the test's own
// reads the exact PROXY header naming the test's client, then the client's
// bytes; without the key it reads the client's bytes alone.

#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

/// The local port of a connected test socket of either family.
std::uint16_t LocalPortOf(const Fd& fd) {
  sockaddr_storage sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(static_cast<int>(fd.get()), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

Fd ConnectIPv6(std::uint16_t port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  sa.sin6_port = htons(port);
  if (!fd.valid() || ::connect(static_cast<int>(fd.get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Fd();
  return fd;
}

/// A listening socket on ::1 with raw calls (the support's are IPv4), or
/// none where the system has no IPv6 loopback.
class IPv6Backend {
public:
  IPv6Backend() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof sa;
    if (!fd_.valid() || ::bind(static_cast<int>(fd_.get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(static_cast<int>(fd_.get()), 16) != 0 ||
        ::getsockname(static_cast<int>(fd_.get()), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
      fd_.reset();
      return;
    }
    port_ = ntohs(sa.sin6_port);
  }
  bool Listening() const { return fd_.valid(); }
  std::uint16_t port() const { return port_; }
  Fd Accept() {
    pollfd p{static_cast<int>(fd_.get()), POLLIN, 0};
    if (!fd_.valid() || ::poll(&p, 1, 10000) != 1) return Fd();
    return Fd(::accept4(static_cast<int>(fd_.get()), nullptr, nullptr, SOCK_CLOEXEC));
  }

private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

/// Bytes from hexadecimal pairs; blanks between them are for the reader.
std::string Hex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    ++i;
  }
  return bytes;
}

std::string Port16(std::uint16_t port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)}; }

const std::string kSignature = Hex("0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A");

/// What the backend must read for a client from `client`:`clientPort` that
/// connected to `relay`:`relayPort`, written out by hand.
std::string ExpectedHeader(int sendProxy, bool v6, std::uint16_t clientPort, std::uint16_t relayPort) {
  if (sendProxy == 1 && !v6)
    return "PROXY TCP4 127.0.0.2 127.0.0.1 " + std::to_string(clientPort) + " " + std::to_string(relayPort) + "\r\n";
  if (sendProxy == 1)
    return "PROXY TCP6 ::1 ::1 " + std::to_string(clientPort) + " " + std::to_string(relayPort) + "\r\n";
  if (sendProxy == 2 && !v6)
    return kSignature + Hex("21 11 000C 7F000002 7F000001") + Port16(clientPort) + Port16(relayPort);
  if (sendProxy == 2) {
    const std::string loopback = Hex("00000000 00000000 00000000 00000001");
    return kSignature + Hex("21 21 0024") + loopback + loopback + Port16(clientPort) + Port16(relayPort);
  }
  return "";
}

struct SendCase {
  const char* keys;
  int sendProxy;  ///< the header the backend gets: 0 none
};

const SendCase kCases[] = {
    {"", 0},
    {"SendProxy=0\r\n", 0},
    {"SendProxy=1\r\n", 1},
    {"SendProxy=2\r\n", 2},
    {"SendProxy=3\r\n", 0},
};

TEST(SendProxy, TheRemoteReachedAfterAFailedOneReadsTheClientsHeaderBeforeItsFirstByte) {
  const std::string payload = "hello from the client";
  for (const SendCase& c : kCases) {
    SCOPED_TRACE(c.keys);
    LoopbackListener refusing = LoopbackListener::Refusing();
    LoopbackListener backend;
    const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
    RelayProcess relay(IniText(0, backend.port(), refused + ",127.0.0.1", "127.0.0.2", 2) + c.keys);
    ASSERT_TRUE(relay.StartServing());

    Fd client = ConnectFrom("127.0.0.2", relay.port());
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(SendBytes(client.get(), payload));
    Fd remote = backend.Accept();
    ASSERT_TRUE(remote.valid());
    const std::string header = ExpectedHeader(c.sendProxy, false, LocalPortOf(client), relay.port());
    EXPECT_EQ(ReceiveBytes(remote.get(), header.size() + payload.size()), header + payload);
    // The way back carries nothing added.
    ASSERT_TRUE(SendBytes(remote.get(), "reply"));
    EXPECT_EQ(ReceiveBytes(client.get(), 5), "reply");
    client.reset();
    EXPECT_TRUE(PeerClosed(remote.get()));
    remote.reset();
    EXPECT_TRUE(relay.WaitForLine("SUCCESS: Session closed from IP = 127.0.0.2"));
    EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
    // The log is as it is without the key (the stop may cut an accept).
    std::vector<std::string> messages = relay.Messages();
    std::erase(messages, "ERROR: Cannot accept client");
    EXPECT_EQ(messages,
              (std::vector<std::string>{"SUCCESS: Quorvex V1.00 started", "SUCCESS: Listener UP",
                                        "ERROR: Cannot connect to remote server " + refused,
                                        "SUCCESS: Connection established from IP = 127.0.0.2. Redirection to host "
                                        "127.0.0.1:" + std::to_string(backend.port()),
                                        "SUCCESS: Session closed from IP = 127.0.0.2", "TCP Quorvex V1.00 was stopped"}));
  }
}

TEST(SendProxy, AnIPv6ClientIsNamedInTCP6AndAFInet6) {
  IPv6Backend probe;
  if (!probe.Listening() || !ConnectIPv6(probe.port()).valid()) GTEST_SKIP() << "no IPv6 loopback";
  for (int sendProxy : {1, 2}) {
    SCOPED_TRACE(sendProxy);
    IPv6Backend backend;
    ASSERT_TRUE(backend.Listening());
    // Two listeners of their own ports: the IPv4 one tells the test that
    // the relay serves, the IPv6 one takes the client.
    RelayProcess relay(IniText(0, backend.port(), "::1", "127.0.0.1", 1) +
                       "ListenAddress=127.0.0.1 ::1\r\nKnownnets=::1\r\nSendProxy=" + std::to_string(sendProxy) +
                       "\r\n");
    ASSERT_TRUE(relay.StartServing());
    std::uint16_t port6 = 0;
    ASSERT_TRUE(WaitUntil([&] { return (port6 = relay.ListeningPort("tcp6")) != 0; }));

    Fd client = ConnectIPv6(port6);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(SendBytes(client.get(), "x"));
    Fd remote = backend.Accept();
    ASSERT_TRUE(remote.valid());
    const std::string header = ExpectedHeader(sendProxy, true, LocalPortOf(client), port6);
    EXPECT_EQ(ReceiveBytes(remote.get(), header.size() + 1), header + "x");
    client.reset();
    EXPECT_TRUE(PeerClosed(remote.get()));
    remote.reset();
    EXPECT_TRUE(relay.WaitForLine("SUCCESS: Session closed from IP = ::1"));
    EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
  }
}

}  // namespace
}  // namespace quorvex::testing
