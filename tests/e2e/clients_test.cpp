// Clients as the admin admits them, through the real executable: networks
// of Knownnets, IPv6 clients on a port of their own, and sessions that end
// when their client is gone or idle.

#include "support/child_check.h"
#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kDenied = "WARNING: Access denied from IP = ";
const std::string kClosed = "SUCCESS: Session closed from IP = ";
const std::string kLimit = "WARNING: Maximum number of sessions exceeded from IP = ";

sockaddr_in6 IPv6Loopback(std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  return sa;
}

/// A client from ::1 to [::1]:port; invalid when nobody takes it.
Fd ConnectIPv6(std::uint16_t port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa = IPv6Loopback(port);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  return fd;
}

/// A socket listening on the IPv6 any-address only, as another program
/// holding the port's IPv6 side would.
Fd HoldIPv6Port(std::uint16_t port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  if (!fd.valid() || ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 8) != 0)
    return Fd();
  return fd;
}

bool HasIPv6Loopback() {
  Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa = IPv6Loopback(0);
  return probe.valid() && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

class Clients : public ::testing::Test {
protected:
  /// Starts a relay in front of the backend with the five keys and `more`
  /// lines of its own. With port 0 the system picks the port, a port of its
  /// own for each family: a test of both families names one.
  ::testing::AssertionResult Launch(const std::string& knownhosts, int maxSessions, const std::string& more,
                                    std::uint16_t port = 0) {
    relay.emplace(IniText(port, backend.port(), "127.0.0.1", knownhosts, maxSessions) + more);
    auto serving = relay->StartServing();
    inport = relay->port();
    return serving;
  }

  /// Whether `client` is relayed to a new backend connection both ways;
  /// that connection goes to `remote`.
  ::testing::AssertionResult Relayed(Fd& client, Fd& remote) { return relay->Relayed(client, remote, backend, 10s); }

  /// Whether `client` is disconnected with `line` naming `address`, and
  /// nothing reaches the backend.
  ::testing::AssertionResult Refused(Fd client, const std::string& line, const std::string& address) {
    if (!client.valid()) return ::testing::AssertionFailure() << address << ": connect failed";
    if (!PeerClosed(client.get())) return ::testing::AssertionFailure() << address << ": left open";
    if (!WaitForMessage(line + address)) return ::testing::AssertionFailure() << address << ": no line " << line;
    if (backend.Accept(100ms).valid()) return ::testing::AssertionFailure() << address << ": reached the backend";
    return ::testing::AssertionSuccess();
  }

  /// Waits for a line that is exactly `message`: a longer address must not
  /// stand in for a shorter one.
  bool WaitForMessage(const std::string& message, std::chrono::milliseconds timeout = 10s) const {
    return WaitUntil([&] {
      std::vector<std::string> messages = relay->Messages();
      return std::find(messages.begin(), messages.end(), message) != messages.end();
    }, timeout, 20ms);
  }

  std::string Established(const std::string& address) const {
    return "SUCCESS: Connection established from IP = " + address + ". Redirection to host 127.0.0.1:" +
           std::to_string(backend.port());
  }

  LoopbackListener backend;
  std::optional<RelayProcess> relay;
  std::uint16_t inport = 0;
};

TEST_F(Clients, KnownnetsAdmitsInsideItsNetworksWhileKnownhostsKeepsItsExactTexts) {
  // "127.0.0.0/8" in Knownhosts lists 127.0.0.0 and 8: no network there.
  ASSERT_TRUE(Launch("127.0.0.0/8", 10, "Knownnets=127.0.0.4/30, 127.0.0.9\t10.0.0.0/33\r\n"));
  for (const char* inside : {"127.0.0.4", "127.0.0.7", "127.0.0.9"}) {
    Fd client = ConnectFrom(inside, inport), remote;
    EXPECT_TRUE(Relayed(client, remote)) << inside;
    client.reset();
    EXPECT_TRUE(PeerClosed(remote.get())) << inside;
    remote.reset();
    EXPECT_TRUE(WaitForMessage(kClosed + inside)) << inside;
    EXPECT_EQ(relay->Count(Established(inside)), 1) << inside;
  }
  for (const char* outside : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.8", "127.0.0.10"})
    EXPECT_TRUE(Refused(ConnectFrom(outside, inport), kDenied, outside));
  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
}

TEST_F(Clients, AnIPv6ClientIsNamedCanonicallyAndSharesTheOneSessionLimit) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(Launch("127.0.0.1", 2, "ListenIPv6=1\r\nKnownnets=::1/128\r\n", UnusedPort()));
  ASSERT_TRUE(WaitUntil([&] { return relay->ListeningPort("tcp6") == inport; }));

  Fd v6 = ConnectIPv6(inport), v6remote;
  ASSERT_TRUE(Relayed(v6, v6remote));
  EXPECT_TRUE(WaitForMessage(Established("::1")));
  v6.reset();
  EXPECT_TRUE(PeerClosed(v6remote.get()));
  v6remote.reset();
  EXPECT_TRUE(WaitForMessage(kClosed + "::1"));

  // One session of each family fills MaxSessions 2 for both.
  Fd v4 = ConnectFrom("127.0.0.1", inport), v4remote;
  ASSERT_TRUE(Relayed(v4, v4remote));
  v6 = ConnectIPv6(inport);
  ASSERT_TRUE(Relayed(v6, v6remote));
  EXPECT_TRUE(Refused(ConnectIPv6(inport), kLimit, "::1"));
  EXPECT_TRUE(Refused(ConnectFrom("127.0.0.1", inport), kLimit, "127.0.0.1"));
  // The slot an IPv4 session gives back serves an IPv6 client.
  v4.reset();
  v4remote.reset();
  EXPECT_TRUE(WaitForMessage(kClosed + "127.0.0.1"));
  Fd next = ConnectIPv6(inport), nextRemote;
  EXPECT_TRUE(Relayed(next, nextRemote));

  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
  EXPECT_TRUE(PeerClosed(next.get(), 1s));
  EXPECT_EQ(relay->Count("Transport endpoint already in use"), 0);
  EXPECT_EQ(relay->Count("transport endpoint already in use"), 0);
}

TEST_F(Clients, AnIPv6ClientIsAdmittedOnlyThroughKnownnets) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // ::1 in Knownhosts, a near miss and the IPv4 side of loopback in Knownnets.
  ASSERT_TRUE(Launch("127.0.0.1 ::1", 10, "ListenIPv6=1\r\nKnownnets=::2/128,::/127x,127.0.0.0/8,::ffff:0:0/96\r\n",
                     UnusedPort()));
  ASSERT_TRUE(WaitUntil([&] { return relay->ListeningPort("tcp6") == inport; }));
  EXPECT_TRUE(Refused(ConnectIPv6(inport), kDenied, "::1"));
  Fd client = ConnectFrom("127.0.0.5", inport), remote;
  EXPECT_TRUE(Relayed(client, remote));
  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
}

TEST_F(Clients, WithoutListenIPv6ThereIsNoIPv6Port) {
  for (const std::string& more : {std::string(), std::string("ListenIPv6=0\r\n"), std::string("ListenIPv6=2\r\n")}) {
    SCOPED_TRACE(more);
    ASSERT_TRUE(Launch("127.0.0.1", 1, more + "Knownnets=::/0\r\n"));
    EXPECT_EQ(relay->ListeningPort("tcp6"), 0);
    EXPECT_FALSE(ConnectIPv6(inport).valid());
    Fd client = ConnectFrom("127.0.0.1", inport), remote;
    EXPECT_TRUE(Relayed(client, remote));
    client.reset();
    remote.reset();
    EXPECT_TRUE(WaitForMessage(kClosed + "127.0.0.1"));
    EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
    std::vector<std::string> messages = relay->Messages();
    std::erase(messages, "ERROR: Cannot accept client");
    EXPECT_EQ(messages, (std::vector<std::string>{"SUCCESS: Quorvex V1.00 started", "SUCCESS: Listener UP",
                                                  Established("127.0.0.1"), kClosed + "127.0.0.1",
                                                  "TCP Quorvex V1.00 was stopped"}));
  }
}

TEST_F(Clients, AFailedIPv6BindIsLoggedAndIPv4GoesOnServing) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  const std::uint16_t port = UnusedPort();
  Fd holder = HoldIPv6Port(port);
  ASSERT_TRUE(holder.valid());
  relay.emplace(IniText(port, backend.port(), "127.0.0.1", "127.0.0.1", 1) + "ListenIPv6=1\r\nKnownnets=::1\r\n");
  ASSERT_TRUE(relay->StartServing());
  inport = relay->port();
  ASSERT_EQ(inport, port);
  EXPECT_TRUE(WaitForMessage("ERROR: IPv6 transport endpoint already in use"));
  Fd client = ConnectFrom("127.0.0.1", inport), remote;
  EXPECT_TRUE(Relayed(client, remote));
  // IPv6 clients of the port still reach the program that holds it.
  Fd other = ConnectIPv6(port);
  EXPECT_TRUE(other.valid());
  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
  EXPECT_EQ(relay->Count("ERROR: Transport endpoint already in use"), 0);
  EXPECT_EQ(relay->Count("ERROR: IPv6 transport endpoint already in use"), 1);
}

TEST_F(Clients, AnIdleSessionEndsAfterIdleSecondsWhileABusyOneBesideItGoesOn) {
  ASSERT_TRUE(Launch("127.0.0.1", 2, "Knownnets=127.0.0.0/24\r\nIdleSeconds=2\r\n"));
  // The relay moves a session's last bytes after the test's clock reads
  // these times, so no session may end within IdleSeconds of them.
  Fd idle = ConnectFrom("127.0.0.2", inport), idleRemote;
  const auto idleSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(Relayed(idle, idleRemote));
  Fd busy = ConnectFrom("127.0.0.3", inport), busyRemote;
  ASSERT_TRUE(Relayed(busy, busyRemote));

  // The busy client sends one way only, a byte every 250 ms for 4 s.
  std::atomic<std::chrono::steady_clock::time_point> lastSent{std::chrono::steady_clock::now()};
  std::thread sender([&] {
    for (int i = 0; i < 16; ++i) {
      if (i > 0) std::this_thread::sleep_for(250ms);
      lastSent = std::chrono::steady_clock::now();
      if (!SendBytes(busy.get(), "b")) return;
    }
  });
  // The idle one ends meanwhile as a closing side does, no sooner than the
  // limit: its line, both connections closed, its slot back.
  EXPECT_TRUE(WaitForMessage(kClosed + "127.0.0.2", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - idleSince, 1900ms);
  EXPECT_TRUE(PeerClosed(idle.get(), 1s));
  EXPECT_TRUE(PeerClosed(idleRemote.get(), 1s));
  Fd third = ConnectFrom("127.0.0.4", inport), thirdRemote;
  EXPECT_TRUE(Relayed(third, thirdRemote));
  EXPECT_EQ(ReceiveBytes(busyRemote.get(), 16, 10s), std::string(16, 'b'));
  sender.join();
  EXPECT_EQ(relay->Count(kClosed + "127.0.0.3"), 0) << "the busy session ended";

  // Then the busy one falls idle too.
  EXPECT_TRUE(WaitForMessage(kClosed + "127.0.0.3", 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - lastSent.load(), 1900ms);
  EXPECT_TRUE(PeerClosed(busy.get(), 1s));
  EXPECT_EQ(relay->Count(kClosed + "127.0.0.2"), 1);
  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
}

TEST_F(Clients, AHalfClosedSessionWhoseBackendNeverAnswersGivesItsSlotBackAfterHalfClosedSeconds) {
  ASSERT_TRUE(Launch("127.0.0.1,127.0.0.2", 1, "HalfClosedSeconds=2\r\n"));
  Fd client = ConnectFrom("127.0.0.1", inport), remote;
  ASSERT_TRUE(Relayed(client, remote));
  // The client has said all it will; the backend reads the end and never
  // answers nor closes.
  ASSERT_EQ(::shutdown(static_cast<int>(client.get()), SHUT_WR), 0);
  const auto halfClosedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(PeerClosed(remote.get()));
  // Meanwhile the one slot is taken.
  EXPECT_TRUE(Refused(ConnectFrom("127.0.0.2", inport), kLimit, "127.0.0.2"));
  // Then the session ends as an idle one does: its line, no sooner than the
  // limit, the client told, the slot back for the next client.
  EXPECT_TRUE(WaitForMessage(kClosed + "127.0.0.1", 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - halfClosedAt, 1900ms);
  EXPECT_TRUE(PeerClosed(client.get(), 1s));
  Fd next = ConnectFrom("127.0.0.2", inport), nextRemote;
  EXPECT_TRUE(Relayed(next, nextRemote));
  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
}

/// Commands that hold every packet to and from `address` on the loopback in
/// a queue that sends one byte a second: to either end, the other has
/// vanished without a word. (A queue that drops the packets would tell the
/// sender's TCP, which then holds its keep-alive probes back.)
std::vector<std::string> BlackHoleCommands(const std::string& address) {
  return {
      "tc qdisc add dev lo root handle 1: htb default 10",
      "tc class add dev lo parent 1: classid 1:10 htb rate 10gbit",
      "tc class add dev lo parent 1: classid 1:20 htb rate 8bit ceil 8bit burst 1 cburst 1",
      "tc qdisc add dev lo parent 1:20 handle 20: pfifo limit 100000",
      "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dst " + address + "/32 flowid 1:20",
      "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip src " + address + "/32 flowid 1:20",
  };
}

bool BlackHole(const std::string& address) {
  for (const std::string& command : BlackHoleCommands(address)) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return Report(false, command);
  }
  return true;
}

/// Short keep-alive timers, which are the namespace's own.
bool ShortKeepAlive() {
  for (auto [name, value] : {std::pair{"tcp_keepalive_time", "1"}, {"tcp_keepalive_intvl", "1"},
                             {"tcp_keepalive_probes", "2"}}) {
    std::ofstream(std::string("/proc/sys/net/ipv4/") + name) << value;
    std::ifstream back(std::string("/proc/sys/net/ipv4/") + name);
    std::string read;
    if (!(back >> read) || read != value) return Report(false, name);
  }
  return true;
}

bool AVanishedClientEndsItsSessionAndGivesBackItsSlot() {
  if (::unshare(CLONE_NEWNET) != 0) return Report(false, "unshare(CLONE_NEWNET)");
  if (std::system("ip link set lo up") != 0) return Report(false, "ip link set lo up");
  if (!ShortKeepAlive()) return false;
  LoopbackListener backend;
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1", 1) + "Knownnets=127.0.0.5\r\n");
  if (!Report(relay.StartServing(), "serving")) return false;
  Fd client = ConnectFrom("127.0.0.5", relay.port());
  Fd remote = backend.Accept();
  bool ok = Report(remote.valid() && SendBytes(client.get(), "ping") && ReceiveBytes(remote.get(), 4) == "ping",
                   "relayed");
  if (!BlackHole("127.0.0.5")) return false;
  // Keep-alive gives up after about 1 + 2 x 1 s; nothing else would end it.
  ok &= Report(relay.WaitForLine("SUCCESS: Session closed from IP = 127.0.0.5", 20s), "the session ended");
  ok &= Report(PeerClosed(remote.get(), 5s), "the remote sees the end");
  Fd next = ConnectFrom("127.0.0.1", relay.port());
  Fd nextRemote = backend.Accept();
  ok &= Report(nextRemote.valid() && SendBytes(next.get(), "next") && ReceiveBytes(nextRemote.get(), 4) == "next",
               "the slot came back (MaxSessions 1)");
  ok &= Report(relay.Count("Maximum number of sessions exceeded") == 0, "no limit refusal");
  ok &= Report(relay.Stop(SIGTERM, 2s) == 0, "exit code 0");
  return ok;
}

TEST(VanishedClient, KeepAliveEndsTheSessionAndItsSlotComesBack) {
  SKIP_UNLESS_ROOT("a private network namespace");
  std::string probe;
  for (const std::string& command : BlackHoleCommands("127.0.0.5")) probe += (probe.empty() ? "" : " && ") + command;
  if (std::system(("unshare -n sh -c '" + probe + "' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no htb queue or u32 filter for the loopback (tc)";
  EXPECT_IN_CHILD(AVanishedClientEndsItsSessionAndGivesBackItsSlot);
}

}  // namespace
}  // namespace quorvex::testing
