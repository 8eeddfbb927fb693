// AcceptProxyFrom through the real executable: a balancer bound to
// 127.0.0.9 speaks for its clients with a PROXY header. What it declares is
// admitted, logged and passed on; what is no whole valid header within 3 s
// is closed with its reason and reaches no remote, while the relay serves
// others.

#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBalancer = "127.0.0.9";
const std::string kHeaderLine = "WARNING: No valid PROXY header from IP = 127.0.0.9: ";

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

const std::string kSignature = Bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

std::string Port16(std::uint16_t port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)}; }

/// A version 2 PROXY header over TCP4 from 127.0.0.`source`:`sourcePort`
/// to 127.0.0.1:`port`, its length field `length` (12 when right), then `rest`.
std::string V2Tcp4(int source, std::uint16_t sourcePort, std::uint16_t port, int length = 12,
                   const std::string& rest = "") {
  return kSignature + Bytes({0x21, 0x11, length >> 8, length & 0xFF, 127, 0, 0, source, 127, 0, 0, 1}) +
         Port16(sourcePort) + Port16(port) + rest;
}

/// One hostile opening from the balancer: the pieces it sends, with a
/// pause between them, whether it then ends its sending, and the reason the
/// relay's line gives.
struct HostileCase {
  const char* name;
  std::vector<std::string> pieces;
  bool endsSending;
  const char* reason;
};

std::vector<HostileCase> HostileCases(std::uint16_t port) {
  const std::string line = "PROXY TCP4 127.0.0.7 127.0.0.1 40000 " + std::to_string(port) + "\r\n";
  const std::string v2 = V2Tcp4(7, 40000, port);
  return {
      {"a version 1 header cut short", {line.substr(0, 20)}, true, "PROXY header incomplete in time"},
      {"a version 2 header cut short", {v2.substr(0, 14)}, false, "PROXY header incomplete in time"},
      {"a version 1 line without CR LF within 107 bytes", {"PROXY UNKNOWN " + std::string(100, 'a')}, false,
       "version 1 line without CR LF within 107 bytes"},
      {"a wrong signature", {kSignature.substr(0, 11) + "X" + v2.substr(12)}, false, "no PROXY protocol signature"},
      {"a length beyond the data", {V2Tcp4(7, 40000, port, 200)}, false, "PROXY header incomplete in time"},
      {"addresses beyond the length", {V2Tcp4(7, 40000, port, 8)}, false,
       "version 2 addresses longer than the header"},
      {"a TLV longer than the header", {V2Tcp4(7, 40000, port, 17, Bytes({0x01, 0x00, 0x10, 'a', 'b'}))}, false,
       "version 2 TLV longer than the header"},
      {"garbage", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, false, "no PROXY protocol signature"},
      {"garbage in pieces", {"PROX", "Y", "!"}, false, "no PROXY protocol signature"},
      {"nothing at all", {}, false, "no PROXY header in time"},
      {"an end before anything", {}, true, "connection closed before the PROXY header"},
  };
}

TEST(AcceptProxyFrom, EveryHostileOpeningIsClosedWithItsReasonReachingNoRemoteWhileOthersAreServed) {
  LoopbackListener backend;
  const int cases = static_cast<int>(HostileCases(0).size());
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1,127.0.0.7", cases) +
                     "AcceptProxyFrom=127.0.0.8/31\r\n");
  ASSERT_TRUE(relay.StartServing());
  const std::vector<HostileCase> table = HostileCases(relay.port());

  // Every opening at once, each on its own connection: none of them holds
  // up another, nor the plain client below.
  std::vector<Fd> balancers;
  for (const HostileCase& c : table) {
    Fd fd = ConnectFrom(kBalancer, relay.port());
    ASSERT_TRUE(fd.valid()) << c.name;
    balancers.push_back(std::move(fd));
  }
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < table.size(); ++i) {
    senders.emplace_back([&, i] {
      for (std::size_t piece = 0; piece < table[i].pieces.size(); ++piece) {
        if (piece > 0) std::this_thread::sleep_for(200ms);  // a pause the relay must wait out, not a sync
        SendBytes(balancers[i].get(), table[i].pieces[piece]);
      }
      if (table[i].endsSending) ::shutdown(static_cast<int>(balancers[i].get()), SHUT_WR);
    });
  }
  for (std::thread& sender : senders) sender.join();

  // While the slow ones wait for their 3 s, a plain client is relayed, and
  // it is the first connection the backend sees.
  ASSERT_FALSE(relay.Count("no PROXY header in time") > 0) << "the wait ended before the plain client was tried";
  Fd plain = ConnectFrom("127.0.0.1", relay.port());
  ASSERT_TRUE(plain.valid());
  ASSERT_TRUE(SendBytes(plain.get(), "plain"));
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());
  EXPECT_EQ(ReceiveBytes(remote.get(), 5), "plain");
  EXPECT_EQ(relay.Count("no PROXY header in time"), 0) << "the plain client waited for a balancer's header";

  for (std::size_t i = 0; i < table.size(); ++i) {
    bool closed = false;
    const std::string received = ReceiveUntilClosed(balancers[i].get(), closed, 6s);
    EXPECT_TRUE(closed) << table[i].name;
    EXPECT_EQ(received, "") << table[i].name;
  }
  std::vector<std::string> expected, logged;
  for (const HostileCase& c : table) expected.push_back(kHeaderLine + c.reason);
  ASSERT_TRUE(WaitUntil([&] { return relay.Count(kHeaderLine) >= cases; }, 10s));
  for (const std::string& message : relay.Messages()) {
    if (message.starts_with(kHeaderLine)) logged.push_back(message);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, expected);

  // Nothing of the balancers reached the backend: after the plain client's
  // connection it accepts none.
  plain.reset();
  EXPECT_TRUE(PeerClosed(remote.get()));
  remote.reset();
  EXPECT_TRUE(relay.WaitForLine("SUCCESS: Session closed from IP = 127.0.0.1"));
  EXPECT_FALSE(backend.Accept(200ms).valid());
  EXPECT_EQ(relay.Count("SUCCESS: Connection established"), 1);
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
}

TEST(AcceptProxyFrom, HeadersAwaitedAtOnceAreBoundedByMaxSessionsAndHoldNoSlot) {
  LoopbackListener backend;
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1", 1) + "AcceptProxyFrom=127.0.0.9\r\n");
  ASSERT_TRUE(relay.StartServing());
  Fd waiting = ConnectFrom(kBalancer, relay.port());
  ASSERT_TRUE(waiting.valid());
  // A second one beyond MaxSessions is refused at once, by the balancer's address.
  Fd beyond = ConnectFrom(kBalancer, relay.port());
  ASSERT_TRUE(beyond.valid());
  EXPECT_TRUE(PeerClosed(beyond.get(), 2s));
  EXPECT_TRUE(relay.WaitForLine("WARNING: Maximum number of sessions exceeded from IP = 127.0.0.9", 2s));
  // The header awaited holds no slot: the plain client has it.
  Fd plain = ConnectFrom("127.0.0.1", relay.port());
  Fd remote;
  EXPECT_TRUE(relay.Relayed(plain, remote, backend, 5s));
  EXPECT_EQ(relay.Count("no PROXY header in time"), 0);
  EXPECT_TRUE(PeerClosed(waiting.get(), 6s));
  EXPECT_TRUE(relay.WaitForLine(kHeaderLine + "no PROXY header in time"));
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
}

TEST(AcceptProxyFrom, ASessionAwaitingItsHeaderAtTheStopEndsWithoutALine) {
  LoopbackListener backend;
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1", 2) + "AcceptProxyFrom=127.0.0.9\r\n");
  ASSERT_TRUE(relay.StartServing());
  Fd waiting = ConnectFrom(kBalancer, relay.port());
  ASSERT_TRUE(waiting.valid());
  ASSERT_TRUE(SendBytes(waiting.get(), "PROXY TCP4 "));
  // Whether its session has begun to wait or not, the stop ends it, and
  // the balancer's unfinished header is no fault to report.
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
  EXPECT_TRUE(PeerClosed(waiting.get(), 2s));
  EXPECT_EQ(relay.Count("PROXY header"), 0);
  EXPECT_EQ(relay.Messages().back(), "TCP Quorvex V1.00 was stopped");
}

/// A valid header from the balancer, sent whole or in pieces.
struct ValidCase {
  const char* name;
  int version;
  bool inPieces;
};

TEST(AcceptProxyFrom, TheClientAHeaderDeclaresIsAdmittedLoggedAndPassedOnInPlaceOfTheBalancer) {
  const ValidCase cases[] = {{"version 1", 1, false},
                             {"version 2", 2, false},
                             {"version 1 in pieces with pauses", 1, true},
                             {"version 2 in pieces with pauses", 2, true}};
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener backend;
    // Knownhosts names the declared client, never the balancer.
    RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.7", 2) +
                       "AcceptProxyFrom=127.0.0.9\r\nSendProxy=1\r\n");
    ASSERT_TRUE(relay.StartServing());
    const std::string header = c.version == 1 ? "PROXY TCP4 127.0.0.7 127.0.0.1 40000 " +
                                                    std::to_string(relay.port()) + "\r\n"
                                              : V2Tcp4(7, 40000, relay.port());
    Fd balancer = ConnectFrom(kBalancer, relay.port());
    ASSERT_TRUE(balancer.valid());
    if (c.inPieces) {
      for (std::size_t at = 0; at < header.size(); at += 7) {
        ASSERT_TRUE(SendBytes(balancer.get(), header.substr(at, 7)));
        std::this_thread::sleep_for(100ms);  // segments apart, not a sync
      }
      ASSERT_TRUE(SendBytes(balancer.get(), "payload"));
    } else {
      // The client's first bytes in the same segment as the header.
      ASSERT_TRUE(SendBytes(balancer.get(), header + "payload"));
    }
    Fd remote = backend.Accept();
    ASSERT_TRUE(remote.valid());
    const std::string passedOn =
        "PROXY TCP4 127.0.0.7 127.0.0.1 40000 " + std::to_string(relay.port()) + "\r\npayload";
    EXPECT_EQ(ReceiveBytes(remote.get(), passedOn.size()), passedOn);
    ASSERT_TRUE(SendBytes(remote.get(), "reply"));
    EXPECT_EQ(ReceiveBytes(balancer.get(), 5), "reply");
    balancer.reset();
    EXPECT_TRUE(PeerClosed(remote.get()));
    remote.reset();
    EXPECT_TRUE(relay.WaitForLine("SUCCESS: Session closed from IP = 127.0.0.7"));
    EXPECT_EQ(relay.Count("SUCCESS: Connection established from IP = 127.0.0.7 via 127.0.0.9. Redirection to host "
                          "127.0.0.1:" + std::to_string(backend.port())),
              1);
    EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
  }
}

TEST(AcceptProxyFrom, TheDeclaredClientAndTheBalancersOwnConnectionAreAdmittedEachByItsOwnAddress) {
  LoopbackListener backend;
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.7", 2) + "AcceptProxyFrom=127.0.0.9\r\n");
  ASSERT_TRUE(relay.StartServing());
  const std::uint16_t port = relay.port();
  struct Refused {
    const char* name;
    std::string header;
    const char* line;
  };
  const Refused refused[] = {
      {"a declared client not admitted", "PROXY TCP4 127.0.0.8 127.0.0.1 40000 " + std::to_string(port) + "\r\n",
       "WARNING: Access denied from IP = 127.0.0.8"},
      {"version 1 UNKNOWN: the balancer itself", "PROXY UNKNOWN\r\n", "WARNING: Access denied from IP = 127.0.0.9"},
      {"version 2 LOCAL: the balancer itself", kSignature + Bytes({0x20, 0x00, 0x00, 0x00}),
       "WARNING: Access denied from IP = 127.0.0.9"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const int before = relay.Count(r.line);
    Fd balancer = ConnectFrom(kBalancer, port);
    ASSERT_TRUE(SendBytes(balancer.get(), r.header + "payload"));
    EXPECT_TRUE(PeerClosed(balancer.get()));
    EXPECT_TRUE(WaitUntil([&] { return relay.Count(r.line) == before + 1; }, 5s));
  }
  EXPECT_FALSE(backend.Accept(200ms).valid());
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);

  // Admitted by the balancer's address, a health check is a session of its own.
  LoopbackListener checked;
  RelayProcess admitting(IniText(0, checked.port(), "127.0.0.1", "127.0.0.9", 2) + "AcceptProxyFrom=127.0.0.9\r\n");
  ASSERT_TRUE(admitting.StartServing());
  Fd check = ConnectFrom(kBalancer, admitting.port());
  ASSERT_TRUE(SendBytes(check.get(), kSignature + Bytes({0x20, 0x00, 0x00, 0x00}) + "ping"));
  Fd remote = checked.Accept();
  ASSERT_TRUE(remote.valid());
  EXPECT_EQ(ReceiveBytes(remote.get(), 4), "ping");
  EXPECT_TRUE(admitting.WaitForLine("SUCCESS: Connection established from IP = 127.0.0.9. Redirection"));
  EXPECT_EQ(admitting.Stop(SIGTERM, 5s), 0);
}

std::string StatusPage(std::uint16_t port, const std::string& path) {
  Fd client = ConnectFrom("127.0.0.1", port);
  if (!client.valid() || !SendBytes(client.get(), "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n")) return "";
  bool closed = false;
  return ReceiveUntilClosed(client.get(), closed, 10s);
}

TEST(AcceptProxyFrom, TheStatusPortCountsAndListsTheDeclaredClient) {
  LoopbackListener backend;
  const std::uint16_t statusPort = UnusedPort();
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.7", 2) + "AcceptProxyFrom=127.0.0.9\r\n" +
                     "[Status]\r\nPort=" + std::to_string(statusPort) + "\r\n");
  ASSERT_TRUE(relay.StartServing());
  ASSERT_TRUE(relay.WaitForLine("SUCCESS: Status port UP on 127.0.0.1 port " + std::to_string(statusPort)));
  // The relay listens on two ports; the rule's is the one that is not the status port's.
  std::uint16_t inport = 0;
  ASSERT_TRUE(WaitUntil([&] { return relay.ListeningPorts().size() == 2; }));
  for (std::uint16_t port : relay.ListeningPorts())
    if (port != statusPort) inport = port;
  Fd refused = ConnectFrom(kBalancer, inport);
  ASSERT_TRUE(SendBytes(refused.get(), "PROXY TCP4 127.0.0.8 127.0.0.1 40001 80\r\n"));
  EXPECT_TRUE(PeerClosed(refused.get()));
  Fd live = ConnectFrom(kBalancer, inport);
  ASSERT_TRUE(SendBytes(live.get(), "PROXY TCP4 127.0.0.7 127.0.0.1 40000 80\r\nx"));
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());
  EXPECT_EQ(ReceiveBytes(remote.get(), 1), "x");
  const std::string metrics = StatusPage(statusPort, "/metrics");
  EXPECT_NE(metrics.find("quorvex_sessions_admitted_total{rule=\"Redirection\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("quorvex_refusals_total{rule=\"Redirection\",reason=\"admission\"} 1\n"), std::string::npos)
      << metrics;
  // The live session is the declared client with its declared port.
  const std::string page = StatusPage(statusPort, "/");
  EXPECT_NE(page.find("127.0.0.7:40000"), std::string::npos) << page;
  EXPECT_EQ(page.find("127.0.0.9"), std::string::npos) << page;
  live.reset();
  EXPECT_TRUE(PeerClosed(remote.get()));
  remote.reset();
  EXPECT_TRUE(relay.WaitForLine("SUCCESS: Session closed from IP = 127.0.0.7"));
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
}

}  // namespace
}  // namespace quorvex::testing
