#include "relay/client_thread.h"

#include "relay/addresses.h"
#include "support/accepted_client.h"
#include "support/loopback.h"
#include "support/loopback_native.h"
#include "support/test_log.h"

#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace quorvex {
namespace {

using testing::Fd;
using testing::LoopbackListener;

class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
    slots.MaxSessions = 100;
  }

  void TearDown() override {
    // Sessions refer to `slots`: none may outlive the test.
    SocketLayerShutdown();
    EXPECT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; }));
  }

  /// Accepts a client through the relay's own socket layer, as the listener
  /// does, hands it to a new session and returns the client's end.
  Fd StartSession(const std::string& remotehost, std::int32_t outport, const std::string& from = "127.0.0.1",
                  int connectTimeoutMs = RemoteConnectTimeoutMs) {
    return StartSessionWith(SessionSettings{outport, remotehost, connectTimeoutMs}, from);
  }

  /// A session from 127.0.0.1 to a backend of its own; both ends are the
  /// test's.
  struct RelayedPair {
    std::unique_ptr<LoopbackListener> backend;
    Fd client;
    Fd remote;
  };
  RelayedPair StartRelayedPair() {
    RelayedPair pair;
    pair.backend = std::make_unique<LoopbackListener>();
    pair.client = StartSession("127.0.0.1", pair.backend->port());
    pair.remote = pair.backend->Accept();
    return pair;
  }

  Fd StartSessionWith(SessionSettings settings, const std::string& from = "127.0.0.1") {
    testing::AcceptedClient accepted = testing::AcceptFrom(from);
    EXPECT_TRUE(slots.TryTakeSlot());
    bool started = TClientThread::Start(std::make_unique<TClientThread>(slots, std::move(accepted.session),
                                                                        std::move(settings), accepted.address));
    EXPECT_TRUE(started);
    return std::move(accepted.client);
  }

  /// Greets the remote through the session, then ends the session from the
  /// client's side: the half-close is passed on, and the session ends once
  /// the remote has ended too.
  /// With `answered`, the remote's answer reaches the client first.
  template <class Remote>
  void GreetAndEnd(Fd& client, Remote& remote, bool answered = false) {
    EXPECT_TRUE(testing::SendBytes(client.get(), "hello"));
    EXPECT_EQ(testing::ReceiveBytes(Handle(remote), 5), "hello");
    if (answered) {
      EXPECT_TRUE(testing::SendBytes(Handle(remote), "back"));
      EXPECT_EQ(testing::ReceiveBytes(client.get(), 4), "back");
    }
    client.reset();
    EXPECT_TRUE(testing::PeerClosed(Handle(remote)));
    End(remote);
    EXPECT_TRUE(SlotsFree());
  }
  static testing::NativeSocket Handle(const Fd& remote) { return remote.get(); }
  static SocketHandle Handle(const OwnedSocket& remote) { return remote.Get(); }
  static void End(Fd& remote) { remote.reset(); }
  static void End(OwnedSocket& remote) { remote.Close(); }

  bool SlotsFree() {
    return testing::WaitUntil([&] { return slots.ActiveSessions == 0; });
  }

  testing::LogCapture log;
  SessionSlots slots;
};

TEST_F(SessionTest, MegabytesBothWaysArriveUnchangedWhicheverSideReadsFirst) {
  struct Case {
    const char* name;
    bool clientUploadsBeforeItReads;
  };
  const Case cases[] = {
      {"each side reads while it writes", false},
      {"the client uploads everything before it reads while the backend streams", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain references: lambdas below use them, and clang 14 lets no lambda
    // capture a structured binding.
    RelayedPair pair = StartRelayedPair();
    Fd& client = pair.client;
    Fd& remote = pair.remote;
    ASSERT_TRUE(remote.valid());
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    const std::string up = testing::PatternBytes(kSize, 1), down = testing::PatternBytes(kSize, 2);
    std::string gotUp, gotDown;
    std::thread sendDown([&] { testing::SendBytes(remote.get(), down); });
    std::thread readUp([&] { gotUp = testing::ReceiveBytes(remote.get(), kSize, std::chrono::seconds(30)); });
    std::thread sendUp;
    if (c.clientUploadsBeforeItReads) {
      EXPECT_TRUE(testing::SendBytes(client.get(), up));
    } else {
      sendUp = std::thread([&] { testing::SendBytes(client.get(), up); });
    }
    gotDown = testing::ReceiveBytes(client.get(), kSize, std::chrono::seconds(30));
    if (sendUp.joinable()) sendUp.join();
    sendDown.join();
    readUp.join();
    EXPECT_EQ(gotUp.size(), kSize);
    EXPECT_EQ(testing::Digest(gotUp), testing::Digest(up));
    EXPECT_EQ(gotDown.size(), kSize);
    EXPECT_EQ(testing::Digest(gotDown), testing::Digest(down));

    client.reset();
    EXPECT_TRUE(testing::PeerClosed(remote.get()));
    remote.reset();
    EXPECT_TRUE(SlotsFree());
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:" +
                      std::to_string(pair.backend->port()),
                  "SUCCESS: Session closed from IP = 127.0.0.1"}));
    std::filesystem::remove(log.file());
  }
}

TEST_F(SessionTest, AnOrderlyEndOfOneSideIsPassedOnAndTheOtherDirectionGoesOnToItsEnd) {
  // Which side ends its sending first, and what the other still sends then.
  struct Case {
    const char* name;
    bool clientEndsFirst;
    std::size_t firstSends;
    std::size_t secondSends;
  };
  const Case cases[] = {
      {"a request ended by a half-close, then the whole answer", true, 7, 1 << 20},
      {"a download ended first while the upload goes on", false, 256 << 10, 2 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain references: lambdas below use them, and clang 14 lets no lambda
    // capture a structured binding.
    RelayedPair pair = StartRelayedPair();
    Fd& client = pair.client;
    Fd& remote = pair.remote;
    ASSERT_TRUE(remote.valid());
    Fd& first = c.clientEndsFirst ? client : remote;
    Fd& second = c.clientEndsFirst ? remote : client;
    const std::string early = testing::PatternBytes(c.firstSends, 4), late = testing::PatternBytes(c.secondSends, 5);
    std::thread firstSide([&] {
      testing::SendBytes(first.get(), early);
      ShutdownSending(first.get());
    });
    // The second side reads to the end before it sends: what it then sends
    // must still arrive, and the first side must see the end after it.
    bool closed = false;
    EXPECT_EQ(testing::Digest(testing::ReceiveUntilClosed(second.get(), closed)), testing::Digest(early));
    EXPECT_TRUE(closed);
    std::string got;
    bool firstSawTheEnd = false;
    std::thread firstReads([&] { got = testing::ReceiveUntilClosed(first.get(), firstSawTheEnd, std::chrono::seconds(20)); });
    EXPECT_TRUE(testing::SendBytes(second.get(), late));
    second.reset();
    firstReads.join();
    firstSide.join();
    EXPECT_EQ(got.size(), late.size());
    EXPECT_EQ(testing::Digest(got), testing::Digest(late));
    EXPECT_TRUE(firstSawTheEnd);
    // Both sides have ended: so has the session.
    EXPECT_TRUE(SlotsFree());
    EXPECT_TRUE(log.WaitFor("SUCCESS: Session closed from IP = 127.0.0.1"));
    std::filesystem::remove(log.file());
  }
}

TEST_F(SessionTest, MessagesWrittenInTwoPartsAreNotHeldBackWaitingForAnAcknowledgement) {
  // An interactive peer that switched Nagle's rule off writes a message in
  // two parts and waits for the answer. A relay socket that kept the rule
  // would hold each second part until the first is acknowledged, and the
  // receiver delays that acknowledgement by about 40 ms: every exchange
  // would take that long, where directly it takes a millisecond or two.
  constexpr int kExchanges = 40;
  constexpr auto kSlow = std::chrono::milliseconds(25);
  auto exchanges = [&](Fd& client, Fd& remote) {
    SetNoDelay(client.get());
    SetNoDelay(remote.get());
    const std::string part(20, 'q');
    auto inTwoParts = [&](Fd& from) {
      testing::SendBytes(from.get(), part);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      testing::SendBytes(from.get(), part);
    };
    int slow = 0;
    // A few to settle the connections, as the receiving side acknowledges
    // at once only at first.
    for (int i = 0; i < 10 + kExchanges; ++i) {
      const auto began = std::chrono::steady_clock::now();
      inTwoParts(client);
      if (testing::ReceiveBytes(remote.get(), 40, std::chrono::seconds(2)).size() != 40) return -1;
      inTwoParts(remote);
      if (testing::ReceiveBytes(client.get(), 40, std::chrono::seconds(2)).size() != 40) return -1;
      if (i >= 10 && std::chrono::steady_clock::now() - began > kSlow) ++slow;
    }
    return slow;
  };
  LoopbackListener backend;
  Fd client = testing::ConnectFrom("127.0.0.1", backend.port());
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());
  const int slowDirectly = exchanges(client, remote);
  client = StartSession("127.0.0.1", backend.port());
  remote = backend.Accept();
  ASSERT_TRUE(remote.valid());
  const int slowRelayed = exchanges(client, remote);
  ASSERT_GE(slowDirectly, 0);
  ASSERT_GE(slowRelayed, 0) << "an exchange was lost";
  // Held-back parts make every one of them slow; a busy machine (wine's
  // server shares it) makes some slow either way, more often on the relayed
  // path with its two more hops.
  EXPECT_LE(slowRelayed, slowDirectly + kExchanges / 2)
      << slowRelayed << " of " << kExchanges << " relayed exchanges over " << kSlow.count() << " ms, " << slowDirectly
      << " directly";
}

TEST_F(SessionTest, TriesTheRemotesInOrderAndLogsEachFailure) {
  struct Case {
    const char* remotehost;
    const char* chosen;
  };
  // 127.0.0.2 refuses; the backend listens on 127.0.0.3 only.
  const Case cases[] = {{"127.0.0.2,127.0.0.3", "127.0.0.3"}, {"127.0.0.2, 127.0.0.3", " 127.0.0.3"}};
  for (const auto& c : cases) {
    LoopbackListener backend(64, "127.0.0.3");
    Fd client = StartSession(c.remotehost, backend.port(), "127.0.0.7");
    Fd remote = backend.Accept();
    ASSERT_TRUE(remote.valid()) << c.remotehost;
    GreetAndEnd(client, remote);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "ERROR: Cannot connect to remote server 127.0.0.2",
                                  "SUCCESS: Connection established from IP = 127.0.0.7. Redirection to host " +
                                      std::string(c.chosen) + ":" + std::to_string(backend.port()),
                                  "SUCCESS: Session closed from IP = 127.0.0.7"}))
        << c.remotehost;
    std::filesystem::remove(log.file());
  }
}

TEST_F(SessionTest, SendProxyNamesTheClientToTheRemoteThatAnswersBeforeAnyOfItsBytes) {
  LoopbackListener refusing = LoopbackListener::Refusing();
  const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);
  auto port16 = [](std::uint16_t port) { return std::string{static_cast<char>(port >> 8), static_cast<char>(port)}; };
  for (std::int32_t sendProxy : {1, 2}) {
    SCOPED_TRACE(sendProxy);
    // Accepted here rather than by AcceptFrom, so that the test knows the
    // port the client connected to.
    OwnedSocket listening(OpenTcpSocket());
    ASSERT_TRUE(BindAnyAddress(listening.Get(), 0));
    ASSERT_TRUE(ListenOn(listening.Get(), 5));
    const std::uint16_t relayPort = LocalPort(listening.Get());
    Fd client = testing::ConnectFrom("127.0.0.7", relayPort);
    ASSERT_TRUE(client.valid());
    AcceptResult accepted = AcceptClient(listening.Get(), SocketMode::NonBlocking);
    ASSERT_NE(accepted.socket, InvalidSocket);
    const std::uint16_t clientPort = testing::native::LocalPort(client.get());

    LoopbackListener backend(64, "127.0.0.3");
    SessionSettings settings{backend.port(), "127.0.0.1:" + std::to_string(refusing.port()) + ",127.0.0.3"};
    settings.SendProxy = sendProxy;
    ASSERT_TRUE(slots.TryTakeSlot());
    ASSERT_TRUE(TClientThread::Start(
        std::make_unique<TClientThread>(slots, OwnedSocket(accepted.socket), std::move(settings), "127.0.0.7")));
    ASSERT_TRUE(testing::SendBytes(client.get(), "hello"));
    Fd remote = backend.Accept();
    ASSERT_TRUE(remote.valid());
    const std::string header =
        sendProxy == 1 ? "PROXY TCP4 127.0.0.7 127.0.0.1 " + std::to_string(clientPort) + " " +
                             std::to_string(relayPort) + "\r\n"
                       : signature + std::string("\x21\x11\x00\x0C\x7F\x00\x00\x07\x7F\x00\x00\x01", 12) +
                             port16(clientPort) + port16(relayPort);
    EXPECT_EQ(testing::ReceiveBytes(remote.get(), header.size() + 5), header + "hello");
    client.reset();
    EXPECT_TRUE(testing::PeerClosed(remote.get()));
    remote.reset();
    EXPECT_TRUE(SlotsFree());
  }
}

TEST_F(SessionTest, ARemoteThatNeverAnswersFailsWithinTheBoundAndTheNextServes) {
  LoopbackListener live(64, "127.0.0.4");
  // A listener whose accept queue is full drops further SYNs, as a host
  // that is down would.
  LoopbackListener dead(0, "127.0.0.2", live.port());
  // Those beyond the queue stay unanswered after their short attempt.
  std::vector<OwnedSocket> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(OpenTcpSocket());
    ConnectTo(fillers.back().Get(), IpAddress::FromIPv4(*ParseDottedIPv4("127.0.0.2")), live.port(), 100);
  }
  const auto began = std::chrono::steady_clock::now();
  Fd client = StartSession("127.0.0.2,127.0.0.4", live.port(), "127.0.0.1", 300);
  Fd remote = live.Accept(std::chrono::seconds(5));
  ASSERT_TRUE(remote.valid());
  const auto waited = std::chrono::steady_clock::now() - began;
  // The attempt on the dead entry took its whole bound, and no more than
  // about that.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("SUCCESS: Connection established") == 1; }));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "ERROR: Cannot connect to remote server 127.0.0.2",
                                "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.4:" +
                                    std::to_string(live.port())}));
}

TEST_F(SessionTest, EntryFormsReachTheirOwnPortAndNamesAreLookedUpOnlyWhenAsked) {
  LoopbackListener backend;
  // Outport names a port that refuses: only an entry's own port reaches the backend.
  LoopbackListener refusing = LoopbackListener::Refusing();
  const std::string p = std::to_string(backend.port());
  struct Case {
    std::string remotehost;
    std::int32_t resolveNames;
    std::vector<std::string> failedFirst;  ///< entries whose attempt fails, in order
    std::string reached;                   ///< as the established line names it
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, 0, {}, "127.0.0.1:" + p},
      {" 127.1:" + p, 0, {}, " 127.1:" + p},
      {"127.0.0.1:0,[::1],127.0.0.1:65536,[127.0.0.1]:" + p + ",127.0.0.1:" + p, 0,
       {"127.0.0.1:0", "[::1]", "127.0.0.1:65536", "[127.0.0.1]:" + p}, "127.0.0.1:" + p},
      // localhost is in every system's hosts file.
      {"localhost:" + p + ",127.0.0.1:" + p, 0, {"localhost:" + p}, "127.0.0.1:" + p},
      {"localhost:" + p, 1, {}, "localhost:" + p},
  };
  for (const Case& c : cases) {
    SessionSettings settings{refusing.port(), c.remotehost};
    settings.ResolveNames = c.resolveNames;
    Fd client = StartSessionWith(std::move(settings));
    Fd remote = backend.Accept();
    ASSERT_TRUE(remote.valid()) << c.remotehost << "\n" << testing::ReadFile(log.file());
    GreetAndEnd(client, remote);
    std::vector<std::string> expected;
    for (const std::string& entry : c.failedFirst)
      expected.push_back("ERROR: Cannot connect to remote server " + entry);
    expected.push_back("SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host " + c.reached);
    expected.push_back("SUCCESS: Session closed from IP = 127.0.0.1");
    EXPECT_EQ(log.Messages(), expected) << c.remotehost;
    std::filesystem::remove(log.file());
  }
}

/// A backend on the IPv6 any-address through the relay's own socket layer
/// (the tests connect to ::1 only); not listening where the system has no
/// IPv6 loopback.
class IPv6Backend {
public:
  IPv6Backend() {
    if (!IPv6Supported()) return;
    OwnedSocket socket(OpenTcpSocket(AddressFamily::IPv6));
    if (!socket.Valid() || !BindAnyAddress(socket.Get(), 0, AddressFamily::IPv6) || !ListenOn(socket.Get(), 16))
      return;
    port_ = LocalPort(socket.Get());
    listening_ = std::move(socket);
    // A system may take IPv6 sockets and still have no ::1 to reach them by.
    OwnedSocket probe(OpenTcpSocket(AddressFamily::IPv6));
    if (!probe.Valid() || !ConnectTo(probe.Get(), Loopback(), port_, 2000) || !Accept().Valid()) listening_.Close();
  }
  bool Listening() const { return listening_.Valid(); }
  std::uint16_t port() const { return port_; }
  static IpAddress Loopback() { return *ParseIPv6("::1"); }

  /// One connection, or none within 10 s.
  OwnedSocket Accept() {
    SocketEvents found, unused;
    if (!WaitForEither(listening_.Get(), {true, false}, listening_.Get(), {}, 10000, found, unused) || !found.readable)
      return OwnedSocket();
    AcceptResult accepted = AcceptClient(listening_.Get());
    EXPECT_EQ(accepted.peer, Loopback());
    return OwnedSocket(accepted.socket);
  }

private:
  OwnedSocket listening_;
  std::uint16_t port_ = 0;
};

TEST_F(SessionTest, AnIPv6EntryReachesAnIPv6BackendBareOrInBracketsWithItsPort) {
  IPv6Backend backend;
  if (!backend.Listening()) GTEST_SKIP() << "no IPv6 loopback on this system";
  LoopbackListener refusing = LoopbackListener::Refusing();
  const std::string p = std::to_string(backend.port());
  struct Case {
    std::string remotehost;
    std::int32_t outport;
    std::string reached;
  };
  const Case cases[] = {
      {"[::1]:" + p, refusing.port(), "[::1]:" + p},
      {"::1", backend.port(), "[::1]:" + p},
      {" 0:0::1", backend.port(), " [0:0::1]:" + p},
  };
  for (const Case& c : cases) {
    Fd client = StartSession(c.remotehost, c.outport);
    OwnedSocket remote = backend.Accept();
    ASSERT_TRUE(remote.Valid()) << c.remotehost << "\n" << testing::ReadFile(log.file());
    GreetAndEnd(client, remote, true);
    const std::string established =
        "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host " + c.reached;
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{established, "SUCCESS: Session closed from IP = 127.0.0.1"}))
        << c.remotehost;
    std::filesystem::remove(log.file());
  }
}

TEST_F(SessionTest, NoUsableRemoteClosesTheClientAndFreesTheSlot) {
  // Bound on every address and not listening: 127.0.0.2 refuses on it.
  LoopbackListener refusing = LoopbackListener::Refusing("0.0.0.0");
  struct Case {
    const char* remotehost;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {"ERROR: Cannot connect to remote server ", "ERROR: FATAL Cannot connect to all servers"}},
      {"quorvex-remote",
       {"ERROR: Cannot connect to remote server quorvex-remote", "ERROR: FATAL Cannot connect to all servers"}},
      {"127.0.0.256",
       {"ERROR: Cannot connect to remote server 127.0.0.256", "ERROR: FATAL Cannot connect to all servers"}},
      {"127.0.0.2,",
       {"ERROR: Cannot connect to remote server 127.0.0.2", "ERROR: Cannot connect to remote server ",
        "ERROR: FATAL Cannot connect to all servers"}},
  };
  for (const Case& c : cases) {
    Fd client = StartSession(c.remotehost, refusing.port());
    EXPECT_TRUE(testing::PeerClosed(client.get())) << c.remotehost;
    EXPECT_TRUE(SlotsFree());
    EXPECT_EQ(log.Messages(), c.lines) << '"' << c.remotehost << '"';
    std::filesystem::remove(log.file());
  }
}

TEST_F(SessionTest, OutportAbove65535UsesItsLow16BitsAndLogsTheWholeNumber) {
  LoopbackListener backend;
  const std::int32_t outport = 65536 * 3 + backend.port();
  Fd client = StartSession("127.0.0.1", outport);
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());
  EXPECT_TRUE(log.WaitFor("Redirection to host 127.0.0.1:" + std::to_string(outport)));
}

TEST_F(SessionTest, BytesOnTheirWayWhenTheRemoteEndsAllReachAClientThatReadsSlowly) {
  struct Case {
    const char* name;
    std::size_t remoteSends;
    bool halfClose;  ///< the remote shuts only its sending and reads on; the client still sends
  };
  const Case cases[] = {
      {"the remote closes", 4 * 1024 * 1024, false},
      {"the remote half-closes and reads what the client still sends", 1024 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain references: lambdas below use them, and clang 14 lets no lambda
    // capture a structured binding.
    RelayedPair pair = StartRelayedPair();
    Fd& client = pair.client;
    Fd& remote = pair.remote;
    ASSERT_TRUE(remote.valid());
    const std::string last = testing::PatternBytes(c.remoteSends, 3);
    std::size_t remoteGot = 0;
    bool remoteSawTheEnd = false;
    std::thread sender([&] {
      testing::SendBytes(remote.get(), last);
      if (c.halfClose) {
        ShutdownSending(remote.get());
        remoteGot = testing::ReceiveUntilClosed(remote.get(), remoteSawTheEnd, std::chrono::seconds(30)).size();
      }
      remote.reset();
    });
    // A client that reads far slower than the remote writes.
    std::string got;
    std::size_t clientSent = 0;
    bool closed = false;
    for (int chunk = 0; chunk < 10000 && !closed; ++chunk) {
      if (c.halfClose && testing::SendBytes(client.get(), "b")) ++clientSent;
      std::string piece = testing::ReceiveBytes(client.get(), 16384, std::chrono::seconds(10));
      if (piece.empty()) closed = testing::PeerClosed(client.get(), std::chrono::milliseconds(0));
      got += piece;
      if (piece.empty() && !closed) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(closed) << "the end did not come, or came as a reset";
    EXPECT_EQ(got.size(), last.size());
    EXPECT_EQ(testing::Digest(got), testing::Digest(last));
    // The session lasts until the client has ended too.
    client.reset();
    sender.join();
    if (c.halfClose) {
      EXPECT_TRUE(remoteSawTheEnd);
      EXPECT_EQ(remoteGot, clientSent);
    }
    EXPECT_TRUE(SlotsFree());
    EXPECT_TRUE(log.WaitFor("SUCCESS: Session closed from IP = 127.0.0.1"));
    std::filesystem::remove(log.file());
  }
}

TEST_F(SessionTest, AClientThatKeepsSendingAndNeverReadsIsLetGoWithinTheCloseBound) {
  // The remote resets while the client sends 1 KiB every 10 ms and never
  // reads. The client is owed nothing, so its close may wait no longer than
  // its bound: its input arriving is no progress. The relay closes it then,
  // and a send after that fails.
  // Plain references: lambdas below use them, and clang 14 lets no lambda
  // capture a structured binding.
  RelayedPair pair = StartRelayedPair();
  Fd& client = pair.client;
  Fd& remote = pair.remote;
  ASSERT_TRUE(remote.valid());
  const std::string kib(1024, 'k');
  std::optional<std::chrono::steady_clock::time_point> resetAt;
  bool sendFailed = false;
  for (int i = 0; i < 3000 && !sendFailed; ++i) {
    sendFailed = !testing::SendBytes(client.get(), kib);
    if (i == 50) {
      testing::CloseWithReset(remote);
      resetAt = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(resetAt.has_value());
  EXPECT_TRUE(sendFailed) << "the relay still took the client's bytes 30 s after the remote's reset";
  // 5 s without progress, and the next sends to learn of the close.
  EXPECT_LT(std::chrono::steady_clock::now() - *resetAt, std::chrono::seconds(10));
  EXPECT_TRUE(SlotsFree());
}

TEST_F(SessionTest, LayerShutdownWakesAnIdleSession) {
  // Winsock's shutdown releases every socket of the process, the test's own
  // too, so what the two peers see is checked against the real executable:
  // the daemon's stop test on Linux, the service cycle under wine.
  LoopbackListener backend;
  Fd client = StartSession("127.0.0.1", backend.port());
  Fd remote = backend.Accept();
  ASSERT_TRUE(log.WaitFor("SUCCESS: Connection established"));
  SocketLayerShutdown();
  EXPECT_TRUE(SlotsFree());
  EXPECT_TRUE(log.WaitFor("SUCCESS: Session closed from IP = 127.0.0.1"));
}

}  // namespace
}  // namespace quorvex
