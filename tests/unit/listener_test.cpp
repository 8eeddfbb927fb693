#include "relay/listen_thread.h"

#include "relay/addresses.h"
#include "support/loopback.h"
#include "support/test_log.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvex {
namespace {

using testing::Fd;
using testing::LoopbackListener;

/// The socket layer started before the test opens sockets of its own, which
/// Winsock needs. POSIX ignores the count; Winsock stops only when every
/// start-up has been matched.
struct LayerStarted {
  LayerStarted() { EXPECT_EQ(SocketLayerStartup(), SocketStartup::Started); }
};

class ListenerTest : public ::testing::Test {
protected:
  void TearDown() override {
    // The fixture's start-up, and the listener's.
    SocketLayerShutdown();
    if (listener) {
      listener->Terminate();
      SocketLayerShutdown();
      EXPECT_TRUE(testing::WaitUntil([&] { return listener->Finished(); }));
    }
    EXPECT_TRUE(testing::WaitUntil([&] { return Slots().ActiveSessions == 0; }));
  }

  /// Starts a listener with `inport` (0: a port the system picks) and waits
  /// until it has bound; its port is then `inport`.
  void StartListener(const std::string& knownhosts, std::int32_t maxSessions, std::int32_t port = 0,
                     std::uint16_t outport = 0) {
    Slots().MaxSessions = maxSessions;
    RelaySettings settings;
    settings.Inport = port;
    settings.Outport = outport != 0 ? outport : backend.port();
    settings.Remotehost = "127.0.0.1";
    settings.Knownhosts = knownhosts;
    StartListenerWith(settings);
  }

  /// A listener on every IPv4 address for a rule of `settings`.
  std::shared_ptr<TListenThread> ListenerFor(const RelaySettings& settings) {
    const std::int32_t limit = Slots().MaxSessions;
    rule = std::make_shared<RelayRule>("", settings);
    Slots().MaxSessions = limit;
    return std::make_shared<TListenThread>(rule, rule->Endpoints().front());
  }

  void StartListenerWith(const RelaySettings& settings) {
    listener = ListenerFor(settings);
    ASSERT_TRUE(TListenThread::Start(listener));
    ASSERT_TRUE(testing::WaitUntil([&] { return listener->BoundPort() != 0; })) << LogText();
    inport = listener->BoundPort();
  }

  /// The log so far, to show why a listener did not come up.
  std::string LogText() const {
    std::string text;
    for (const auto& message : log.Messages()) text += message + "\n";
    return text;
  }

  /// Whether a client from `from` is relayed to the backend both ways.
  ::testing::AssertionResult Relayed(Fd& client, Fd& remote) {
    if (!client.valid()) return ::testing::AssertionFailure() << "connect failed";
    remote = backend.Accept(std::chrono::seconds(5));
    if (!remote.valid()) return ::testing::AssertionFailure() << "no connection reached the backend";
    testing::SendBytes(client.get(), "ping");
    if (testing::ReceiveBytes(remote.get(), 4) != "ping") return ::testing::AssertionFailure() << "ping lost";
    testing::SendBytes(remote.get(), "pong");
    if (testing::ReceiveBytes(client.get(), 4) != "pong") return ::testing::AssertionFailure() << "pong lost";
    return ::testing::AssertionSuccess();
  }

  /// Whether a client from `from`, sending at once, is disconnected with
  /// `line` and nothing reaches the backend.
  ::testing::AssertionResult RefusedAtOnce(const std::string& from, const std::string& line) {
    Fd client = testing::ConnectFrom(from, inport);
    if (!client.valid()) return ::testing::AssertionFailure() << from << ": connect failed";
    testing::SendBytes(client.get(), testing::PatternBytes(65536, 1));
    if (!testing::PeerClosed(client.get())) return ::testing::AssertionFailure() << from << ": left open";
    if (!log.WaitFor(line + from)) return ::testing::AssertionFailure() << from << ": no line " << line;
    // The line is written before the close, and a session would connect
    // right after its admission: anything that got through is queued here.
    Fd stray = backend.Accept(std::chrono::milliseconds(200));
    if (stray.valid()) return ::testing::AssertionFailure() << from << ": a refused client reached the backend";
    return ::testing::AssertionSuccess();
  }

  /// Relays `count` sessions at once and ends them; where the system tells
  /// what threads do, it is checked that theirs then all accept beside the
  /// listener (for AcceptingThreadIdleMs, after which they go).
  void EndSessions(int count) {
    std::vector<Fd> clients(static_cast<std::size_t>(count)), remotes(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i] = testing::ConnectFrom("127.0.0.1", inport);
      EXPECT_TRUE(Relayed(clients[i], remotes[i])) << i;
    }
    // Every session started while only the listener accepted, so each
    // runs on a thread of its own.
    clients.clear();
    remotes.clear();
    EXPECT_TRUE(testing::WaitUntil([&] { return Slots().ActiveSessions == 0; }));
    if (!testing::ThreadsInAccept()) return;
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ThreadsInAccept() == count + 1; },
                                   std::chrono::milliseconds(AcceptingThreadIdleMs)))
        << *testing::ThreadsInAccept() << " threads in accept";
  }

  /// Stops the listener as the service does: every accept ends, one line
  /// at most says so, and a new listener can have the port at once.
  void StopAndExpectThePortFree() {
    listener->Terminate();
    SocketLayerShutdown();
    SocketLayerShutdown();
    EXPECT_TRUE(testing::WaitUntil([&] { return listener->Finished(); }));
    EXPECT_LE(log.Count("ERROR: Cannot accept client"), 1);
    ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
    LoopbackListener again(64, "0.0.0.0", inport);
    EXPECT_EQ(again.port(), inport);
    listener.reset();
  }

  LayerStarted layer;
  testing::LogCapture log;
  /// The rule the listeners serve; each start makes it anew, keeping the
  /// limit a test has set.
  std::shared_ptr<RelayRule> rule = std::make_shared<RelayRule>("", RelaySettings{});
  SessionSlots& Slots() { return rule->Slots(); }
  LoopbackListener backend;
  std::uint16_t inport = 0;
  std::shared_ptr<TListenThread> listener;
};

const std::string kDenied = "WARNING: Access denied from IP = ";
const std::string kFull = "WARNING: Maximum number of sessions exceeded from IP = ";

// The matcher's own edges are in the admission list's table; this is the
// listener putting the accepted peer's address to it.
TEST_F(ListenerTest, AdmitsListedAddressesAndRefusesTheOthers) {
  StartListener("127.0.0.12;127.0.0.3 127.0.0.1", 10);
  struct Case {
    const char* from;
    bool admitted;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}, {"127.0.0.12", true}, {"127.0.0.11", false}};
  for (const auto& c : cases) {
    if (c.admitted) {
      Fd client = testing::ConnectFrom(c.from, inport), remote;
      EXPECT_TRUE(Relayed(client, remote)) << c.from;
      EXPECT_TRUE(log.WaitFor(std::string("SUCCESS: Connection established from IP = ") + c.from + "."));
    } else {
      EXPECT_TRUE(RefusedAtOnce(c.from, kDenied));
    }
  }
  EXPECT_EQ(log.Count("WARNING: Access denied"), 2);
}

TEST_F(ListenerTest, EmptyAdmissionListRefusesEveryone) {
  StartListener("", 10);
  EXPECT_TRUE(RefusedAtOnce("127.0.0.1", kDenied));
}

TEST_F(ListenerTest, AtTheLimitListedClientsAreRefusedUnlistedOnesDeniedAndAFreedSlotServes) {
  StartListener("127.0.0.1,127.0.0.2", 1);
  Fd first = testing::ConnectFrom("127.0.0.1", inport), firstRemote;
  ASSERT_TRUE(Relayed(first, firstRemote));
  EXPECT_TRUE(RefusedAtOnce("127.0.0.2", kFull));
  // Unlisted clients get the access line even while the limit is reached.
  EXPECT_TRUE(RefusedAtOnce("127.0.0.9", kDenied));
  // The live session is undisturbed.
  testing::SendBytes(first.get(), "still");
  EXPECT_EQ(testing::ReceiveBytes(firstRemote.get(), 5), "still");
  // A slot given back is a slot again: the session ends once both sides have.
  first.reset();
  EXPECT_TRUE(testing::PeerClosed(firstRemote.get()));
  firstRemote.reset();
  ASSERT_TRUE(testing::WaitUntil([&] { return Slots().ActiveSessions == 0; }));
  Fd second = testing::ConnectFrom("127.0.0.2", inport), secondRemote;
  EXPECT_TRUE(Relayed(second, secondRemote));
}

TEST_F(ListenerTest, ALimitOfZeroOrBelowAdmitsNobody) {
  StartListener("127.0.0.1", 0);
  // The limit is read at each admission.
  for (std::int32_t limit : {0, -1, -2147483647 - 1}) {
    Slots().MaxSessions = limit;
    EXPECT_TRUE(RefusedAtOnce("127.0.0.1", kFull)) << limit;
    std::filesystem::remove(log.file());
  }
}

TEST_F(ListenerTest, ASessionThatFoundNoRemoteFreesItsSlot) {
  // Refuses until it listens, and holds its port meanwhile.
  LoopbackListener late = LoopbackListener::Refusing();
  StartListener("127.0.0.1", 1, 0, late.port());

  Fd first = testing::ConnectFrom("127.0.0.1", inport);
  EXPECT_TRUE(testing::PeerClosed(first.get()));
  EXPECT_TRUE(log.WaitFor("ERROR: FATAL Cannot connect to all servers"));
  ASSERT_TRUE(testing::WaitUntil([&] { return Slots().ActiveSessions == 0; }));

  late.Listen();
  Fd second = testing::ConnectFrom("127.0.0.1", inport);
  EXPECT_TRUE(late.Accept(std::chrono::seconds(5)).valid());
  EXPECT_FALSE(log.Has("Maximum number of sessions exceeded"));
}

TEST_F(ListenerTest, APortHeldByAnotherProgramEndsTheListenerWithItsLine) {
  // An Inport above 65535 takes its low 16 bits: the held port.
  LoopbackListener other(64, "0.0.0.0");
  for (std::int32_t inport : {std::int32_t{other.port()}, 65536 * 3 + other.port()}) {
    RelaySettings settings;
    settings.Inport = inport;
    settings.Outport = backend.port();
    settings.Remotehost = settings.Knownhosts = "127.0.0.1";
    listener = ListenerFor(settings);
    ASSERT_TRUE(TListenThread::Start(listener));
    EXPECT_TRUE(testing::WaitUntil([&] { return listener->Finished(); })) << inport;
    EXPECT_EQ(listener->BoundPort(), 0) << inport;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"ERROR: Transport endpoint already in use"}) << inport;
    std::filesystem::remove(log.file());
    // Each run made a start-up of its own.
    SocketLayerShutdown();
  }
  listener.reset();
  // Clients reach the program that holds the port.
  Fd client = testing::ConnectLoopback(other.port());
  EXPECT_TRUE(other.Accept().valid());
}

TEST_F(ListenerTest, StopWakesTheBlockedAcceptAndFreesThePort) {
  StartListener("127.0.0.1", 1);
  StopAndExpectThePortFree();
}

TEST_F(ListenerTest, StopWakesTheThreadsOfEndedSessionsAcceptingBesideTheListener) {
  StartListener("127.0.0.1", 10);
  EndSessions(6);
  StopAndExpectThePortFree();
}

TEST_F(ListenerTest, AnIPv6ListenerBesideTheOtherSharesItsSlotsAndStopsWithIt) {
  if (!IPv6Supported()) GTEST_SKIP() << "no IPv6 on this system";
  Slots().MaxSessions = 1;
  RelaySettings settings;
  settings.Outport = backend.port();
  settings.Remotehost = "127.0.0.1";
  settings.Knownhosts = "127.0.0.1 ::1";
  settings.Knownnets = "::1/128";
  StartListenerWith(settings);
  // The other family's side of the same port, for the same rule.
  auto v6 = std::make_shared<TListenThread>(rule, ListenEndpoint{IpAddress{AddressFamily::IPv6, {}}, inport, false});
  ASSERT_TRUE(TListenThread::Start(v6));
  ASSERT_TRUE(testing::WaitUntil([&] { return v6->BoundPort() == inport || v6->Finished(); })) << LogText();
  ASSERT_EQ(v6->BoundPort(), inport) << LogText();

  IpAddress loopback;
  loopback.family = AddressFamily::IPv6;
  loopback.bytes[15] = 1;
  auto connectIPv6 = [&] {
    OwnedSocket client(OpenTcpSocket(AddressFamily::IPv6));
    EXPECT_TRUE(ConnectTo(client.Get(), loopback, inport, 5000));
    return client;
  };
  Fd first = testing::ConnectFrom("127.0.0.1", inport), firstRemote;
  ASSERT_TRUE(Relayed(first, firstRemote));
  {
    OwnedSocket refused = connectIPv6();
    EXPECT_TRUE(testing::PeerClosed(refused.Get()));
    EXPECT_TRUE(log.WaitFor(kFull + "::1"));
  }
  // The session lasts until both sides have ended.
  first.reset();
  firstRemote.reset();
  ASSERT_TRUE(testing::WaitUntil([&] { return Slots().ActiveSessions == 0; }));
  OwnedSocket admitted = connectIPv6();
  Fd remote = backend.Accept(std::chrono::seconds(5));
  ASSERT_TRUE(remote.valid());
  EXPECT_TRUE(log.WaitFor("SUCCESS: Connection established from IP = ::1. Redirection to host 127.0.0.1:"));
  EXPECT_EQ(Slots().ActiveSessions, 1);

  // Each listener started the layer: the fixture's start-up and both of
  // theirs are matched before a pending accept fails.
  listener->Terminate();
  v6->Terminate();
  for (int i = 0; i < 3; ++i) SocketLayerShutdown();
  EXPECT_TRUE(testing::WaitUntil([&] { return listener->Finished() && v6->Finished(); }));
  EXPECT_LE(log.Count("ERROR: Cannot accept client"), 2);
  ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
  LoopbackListener again(64, "0.0.0.0", inport);
  EXPECT_EQ(again.port(), inport);
  OwnedSocket againIPv6(OpenTcpSocket(AddressFamily::IPv6));
  EXPECT_TRUE(BindAnyAddress(againIPv6.Get(), inport, AddressFamily::IPv6));
  listener.reset();
}

TEST_F(ListenerTest, ManyThreadsAcceptingAtOnceStillAdmitNoMoreThanTheLimit) {
  StartListener("127.0.0.1", 10);
  EndSessions(8);
  constexpr int kLimit = 3;
  constexpr int kClients = 12;
  Slots().MaxSessions = kLimit;
  std::vector<Fd> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(testing::ConnectFrom("127.0.0.1", inport));
  EXPECT_TRUE(testing::WaitUntil([&] { return log.Count(kFull) == kClients - kLimit; })) << log.Count(kFull);
  std::vector<Fd> remotes;
  for (int i = 0; i < kLimit; ++i) {
    remotes.push_back(backend.Accept(std::chrono::seconds(5)));
    EXPECT_TRUE(remotes.back().valid()) << i;
  }
  EXPECT_FALSE(backend.Accept(std::chrono::milliseconds(300)).valid());
  EXPECT_EQ(log.Count(kFull), kClients - kLimit);
  EXPECT_EQ(Slots().ActiveSessions, kLimit);
}

/// Settings for the remote-list tests: a short connect bound, so that a
/// remote that drops SYNs costs a session 300 ms instead of 10 s.
RelaySettings TwoRemotes(const std::string& remotehost, std::uint16_t outport, std::int32_t remoteDownSeconds) {
  RelaySettings settings;
  settings.Inport = 0;
  settings.Outport = outport;
  settings.Remotehost = remotehost;
  settings.Knownhosts = "127.0.0.1";
  settings.remoteConnectTimeoutMs = 300;
  settings.RemoteDownSeconds = remoteDownSeconds;
  return settings;
}

TEST_F(ListenerTest, ARemoteThatDropsSynsCostsOneSessionItsBoundWhileRemoteDownSecondsLast) {
  struct Case {
    std::int32_t remoteDownSeconds;
    const char* dead;
    int attempts;  ///< sessions, of 3, that try the dead entry and log it
  };
  for (const Case c : {Case{30, "127.0.0.2", 1}, Case{0, "127.0.0.5", 3}}) {
    SCOPED_TRACE(c.remoteDownSeconds);
    // Made for each start: the stop shuts every socket of the layer down
    // (on Windows every socket of the process, the test's own too).
    LoopbackListener live(64, "127.0.0.4");
    const std::string established =
        "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.4:" +
        std::to_string(live.port());
    // A listener whose accept queue is full drops further SYNs, as a host
    // that is down would.
    LoopbackListener dead(0, c.dead, live.port());
    std::vector<OwnedSocket> fillers;
    for (int i = 0; i < 3; ++i) {
      fillers.emplace_back(OpenTcpSocket());
      ConnectTo(fillers.back().Get(), IpAddress::FromIPv4(*ParseDottedIPv4(c.dead)), live.port(), 100);
    }
    Slots().MaxSessions = 10;
    StartListenerWith(TwoRemotes(std::string(c.dead) + ",127.0.0.4", live.port(), c.remoteDownSeconds));
    for (int session = 0; session < 3; ++session) {
      Fd client = testing::ConnectFrom("127.0.0.1", inport);
      Fd remote = live.Accept(std::chrono::seconds(5));
      ASSERT_TRUE(remote.valid()) << session << "\n" << LogText();
      client.reset();
      ASSERT_TRUE(testing::PeerClosed(remote.get()));
      remote.reset();
      ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("SUCCESS: Session closed") == session + 1; }));
    }
    std::vector<std::string> expected;
    for (int session = 0; session < 3; ++session) {
      if (session < c.attempts) expected.push_back(std::string("ERROR: Cannot connect to remote server ") + c.dead);
      expected.push_back(established);
      expected.push_back("SUCCESS: Session closed from IP = 127.0.0.1");
    }
    EXPECT_EQ(log.Messages(), expected);
    // A new start has a table of its own.
    StopAndExpectThePortFree();
    std::filesystem::remove(log.file());
  }
}

TEST_F(ListenerTest, AnEntryPassedOverIsTriedAgainOnceRemoteDownSecondsHavePassed) {
  // Refuses at first, and listens later on the port the live one shares.
  LoopbackListener comeback = LoopbackListener::Refusing("127.0.0.3");
  LoopbackListener live(64, "127.0.0.4", comeback.port());
  const std::string port = std::to_string(live.port());
  Slots().MaxSessions = 10;
  const auto beforeTheFailure = std::chrono::steady_clock::now();
  StartListenerWith(TwoRemotes("127.0.0.3,127.0.0.4", live.port(), 2));
  auto reachedBySession = [&](int session) {
    Fd client = testing::ConnectFrom("127.0.0.1", inport);
    EXPECT_TRUE(testing::WaitUntil([&] { return log.Count("SUCCESS: Connection established") == session + 1; }))
        << LogText();
    // The remote the latest established line names; a closing line may follow it.
    std::string reached;
    for (const std::string& line : log.Messages()) {
      if (line.rfind("SUCCESS: Connection established", 0) == 0) reached = line.substr(line.rfind(' ') + 1);
    }
    // Taken off the queue, which would otherwise fill and drop SYNs.
    (reached.rfind("127.0.0.4:", 0) == 0 ? live : comeback).Accept(std::chrono::seconds(5));
    return reached;
  };
  EXPECT_EQ(reachedBySession(0), "127.0.0.4:" + port);
  ASSERT_EQ(log.Count("ERROR: Cannot connect to remote server 127.0.0.3"), 1);
  comeback.Listen();
  // Sessions go on passing the entry over until its time is up, then one
  // tries it and is served there.
  int session = 1;
  for (; session < 100 && reachedBySession(session) == "127.0.0.4:" + port; ++session)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto servedAgain = std::chrono::steady_clock::now();
  ASSERT_LT(session, 100) << LogText();
  EXPECT_GE(servedAgain - beforeTheFailure, std::chrono::seconds(2));
  EXPECT_GT(session, 1) << "sessions right after the failure passed the entry over";
  EXPECT_EQ(log.Count("ERROR: Cannot connect to remote server"), 1);
  EXPECT_TRUE(log.Has("Redirection to host 127.0.0.3:" + port));
}

TEST_F(ListenerTest, WithEveryEntryDownASessionTriesThemAllInOrder) {
  LoopbackListener refusing = LoopbackListener::Refusing("127.0.0.1");
  Slots().MaxSessions = 10;
  StartListenerWith(TwoRemotes("127.0.0.2,127.0.0.3", refusing.port(), 30));
  for (int session = 1; session <= 2; ++session) {
    Fd client = testing::ConnectFrom("127.0.0.1", inport);
    EXPECT_TRUE(testing::PeerClosed(client.get()));
    ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("ERROR: FATAL") == session; }));
  }
  const std::vector<std::string> once{"ERROR: Cannot connect to remote server 127.0.0.2",
                                      "ERROR: Cannot connect to remote server 127.0.0.3",
                                      "ERROR: FATAL Cannot connect to all servers"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(log.Messages(), twice);
}

}  // namespace
}  // namespace quorvex
