#include "relay/listen_thread.h"

#include "support/loopback.h"
#include "support/test_log.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

using testing::Fd;
using testing::LoopbackListener;

class ListenerTest : public ::testing::Test {
protected:
  void TearDown() override {
    if (listener) {
      listener->Terminate();
      SocketLayerShutdown();
      EXPECT_TRUE(testing::WaitUntil([&] { return listener->Finished(); }));
    }
    EXPECT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; }));
  }

  /// Starts a listener on a free port and waits until it listens.
  void StartListener(const std::string& knownhosts, std::int32_t maxSessions, const std::string& remotehost = "127.0.0.1") {
    slots.MaxSessions = maxSessions;
    inport = testing::UnusedPort();
    listener = std::make_shared<TListenThread>(slots, inport, backend.port(), remotehost, knownhosts);
    ASSERT_TRUE(TListenThread::Start(listener));
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::PortInUse(inport); })) << LogText();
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

  /// Whether the client was disconnected at once and nothing reached the backend.
  ::testing::AssertionResult RefusedAtOnce(Fd& client) {
    if (!client.valid()) return ::testing::AssertionFailure() << "connect failed";
    if (!testing::PeerClosed(client.get())) return ::testing::AssertionFailure() << "client left open";
    Fd stray = backend.Accept(std::chrono::milliseconds(200));
    if (stray.valid()) return ::testing::AssertionFailure() << "a refused client reached the backend";
    return ::testing::AssertionSuccess();
  }

  testing::LogCapture log;
  SessionSlots slots;
  LoopbackListener backend;
  std::uint16_t inport = 0;
  std::shared_ptr<TListenThread> listener;
};

TEST_F(ListenerTest, AdmitsListedAddressesAndRefusesTheOthers) {
  StartListener("127.0.0.12;127.0.0.3 127.0.0.1", 10);
  struct Case {
    const char* from;
    bool admitted;
  };
  const Case cases[] = {{"127.0.0.1", true},  {"127.0.0.2", false},  {"127.0.0.12", true},
                        {"127.0.0.3", true},  {"127.0.0.11", false}, {"127.0.0.123", false}};
  for (const auto& c : cases) {
    Fd client = testing::ConnectFrom(c.from, inport);
    Fd remote;
    if (c.admitted) {
      EXPECT_TRUE(Relayed(client, remote)) << c.from;
      EXPECT_TRUE(log.WaitFor(std::string("SUCCESS: Connection established from IP = ") + c.from + "."));
    } else {
      EXPECT_TRUE(RefusedAtOnce(client)) << c.from;
      EXPECT_TRUE(log.WaitFor(std::string("WARNING: Access denied from IP = ") + c.from)) << c.from;
    }
  }
  EXPECT_EQ(log.Count("WARNING: Access denied"), 3);
}

TEST_F(ListenerTest, EmptyAdmissionListRefusesEveryone) {
  StartListener("", 10);
  Fd client = testing::ConnectFrom("127.0.0.1", inport);
  EXPECT_TRUE(RefusedAtOnce(client));
  EXPECT_TRUE(log.WaitFor("WARNING: Access denied from IP = 127.0.0.1"));
}

TEST_F(ListenerTest, ASecondClientOverTheLimitIsRefusedAndTheFirstGoesOn) {
  StartListener("127.0.0.1,127.0.0.2", 1);
  Fd first = testing::ConnectFrom("127.0.0.1", inport);
  Fd firstRemote;
  ASSERT_TRUE(Relayed(first, firstRemote));
  Fd second = testing::ConnectFrom("127.0.0.2", inport);
  EXPECT_TRUE(RefusedAtOnce(second));
  EXPECT_TRUE(log.WaitFor("WARNING: Maximum number of sessions exceeded from IP = 127.0.0.2"));
  // The live session is undisturbed.
  testing::SendBytes(first.get(), "still");
  EXPECT_EQ(testing::ReceiveBytes(firstRemote.get(), 5), "still");
  // Unlisted clients get the access warning even while the limit is reached.
  Fd unlisted = testing::ConnectFrom("127.0.0.9", inport);
  EXPECT_TRUE(RefusedAtOnce(unlisted));
  EXPECT_TRUE(log.WaitFor("WARNING: Access denied from IP = 127.0.0.9"));
}

TEST_F(ListenerTest, ZeroOrNegativeLimitAdmitsNobody) {
  for (std::int32_t limit : {0, -1}) {
    StartListener("127.0.0.1", limit);
    Fd client = testing::ConnectFrom("127.0.0.1", inport);
    EXPECT_TRUE(RefusedAtOnce(client)) << limit;
    EXPECT_TRUE(log.WaitFor("WARNING: Maximum number of sessions exceeded from IP = 127.0.0.1")) << limit;
    TearDown();
    listener.reset();
    std::filesystem::remove(log.file());
  }
}

TEST_F(ListenerTest, ASessionThatFoundNoRemoteFreesItsSlot) {
  std::uint16_t port = testing::UnusedPort();
  backend = LoopbackListener(64, "127.0.0.1", 0);  // replaced below, once the first client failed
  slots.MaxSessions = 1;
  inport = testing::UnusedPort();
  listener = std::make_shared<TListenThread>(slots, inport, port, "127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(TListenThread::Start(listener));
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::PortInUse(inport); }));

  Fd first = testing::ConnectFrom("127.0.0.1", inport);
  EXPECT_TRUE(testing::PeerClosed(first.get()));
  EXPECT_TRUE(log.WaitFor("ERROR: FATAL Cannot connect to all servers"));
  ASSERT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; }));

  LoopbackListener late(64, "127.0.0.1", port);
  Fd second = testing::ConnectFrom("127.0.0.1", inport);
  EXPECT_TRUE(late.Accept(std::chrono::seconds(5)).valid());
  EXPECT_FALSE(log.Has("Maximum number of sessions exceeded"));
}

TEST_F(ListenerTest, APortHeldByAnotherProgramEndsTheListenerWithItsLine) {
  LoopbackListener other;
  listener = std::make_shared<TListenThread>(slots, other.port(), backend.port(), "127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(TListenThread::Start(listener));
  EXPECT_TRUE(testing::WaitUntil([&] { return listener->Finished(); }));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"ERROR: Transport endpoint already in use"});
  listener->Terminate();  // the service may still set the flag: harmless
  // Clients reach the program that holds the port.
  Fd client = testing::ConnectLoopback(other.port());
  EXPECT_TRUE(other.Accept().valid());
}

TEST_F(ListenerTest, StopWakesTheBlockedAcceptAndFreesThePort) {
  StartListener("127.0.0.1", 1);
  listener->Terminate();
  SocketLayerShutdown();
  EXPECT_TRUE(testing::WaitUntil([&] { return listener->Finished(); }));
  EXPECT_LE(log.Count("ERROR: Cannot accept client"), 1);
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::PortInUse(inport); }));
}

TEST_F(ListenerTest, AnInportAbove65535BindsItsLow16Bits) {
  std::uint16_t port = testing::UnusedPort();
  listener = std::make_shared<TListenThread>(slots, 65536 + port, backend.port(), "127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(TListenThread::Start(listener));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::PortInUse(port); }));
}

}  // namespace
}  // namespace quorvex
