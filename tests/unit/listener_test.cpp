#include "relay/listen_thread.h"

#include "support/loopback.h"
#include "support/test_log.h"

#include <gtest/gtest.h>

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
    EXPECT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; }));
  }

  /// Starts a listener with `inport` (0: a port the system picks) and waits
  /// until it has bound; its port is then `inport`.
  void StartListener(const std::string& knownhosts, std::int32_t maxSessions, std::int32_t port = 0,
                     std::uint16_t outport = 0) {
    slots.MaxSessions = maxSessions;
    RelaySettings settings;
    settings.Inport = port;
    settings.Outport = outport != 0 ? outport : backend.port();
    settings.Remotehost = "127.0.0.1";
    settings.Knownhosts = knownhosts;
    listener = std::make_shared<TListenThread>(slots, settings);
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

  /// Relays `count` sessions at once and ends them; on platforms that keep
  /// threads, theirs then accept beside the listener.
  void EndSessions(int count) {
    std::vector<Fd> clients(static_cast<std::size_t>(count)), remotes(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i] = testing::ConnectFrom("127.0.0.1", inport);
      EXPECT_TRUE(Relayed(clients[i], remotes[i])) << i;
    }
    clients.clear();
    remotes.clear();
    EXPECT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; }));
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
  SessionSlots slots;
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
  ASSERT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; }));
  Fd second = testing::ConnectFrom("127.0.0.2", inport), secondRemote;
  EXPECT_TRUE(Relayed(second, secondRemote));
}

TEST_F(ListenerTest, ALimitOfZeroOrBelowAdmitsNobody) {
  StartListener("127.0.0.1", 0);
  // The limit is read at each admission.
  for (std::int32_t limit : {0, -1, -2147483647 - 1}) {
    slots.MaxSessions = limit;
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
  ASSERT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; }));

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
    listener = std::make_shared<TListenThread>(slots, settings);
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

TEST_F(ListenerTest, ManyThreadsAcceptingAtOnceStillAdmitNoMoreThanTheLimit) {
  StartListener("127.0.0.1", 10);
  EndSessions(8);
  constexpr int kLimit = 3;
  constexpr int kClients = 12;
  slots.MaxSessions = kLimit;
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
  EXPECT_EQ(slots.ActiveSessions, kLimit);
}

}  // namespace
}  // namespace quorvex
