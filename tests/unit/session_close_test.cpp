// A client's reset as a session sees it: while the session still waits for
// a remote, and what the session owes the side that survives a reset
// (everything the resetting side sent, whether the relay held it or the
// kernel still queued it for the failed socket, even to a reader that
// pauses for a while). Linux only: the test's sockets are sized and looked
// at with its calls; and under wine a reset reads as an orderly end (a
// peek and a receive after it both gave 0, no error), so a session there
// cannot tell a client that reset from one that half-closed.

#include "relay/client_thread.h"

#include "support/accepted_client.h"
#include "support/loopback.h"
#include "support/syn_dropper.h"
#include "support/test_log.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <optional>
#include <thread>

namespace quorvex {
namespace {

using testing::Fd;

/// What `fd` still holds unacknowledged once that has stayed the same for
/// a while: the peer's window is shut.
std::optional<int> QueuedOnceSettled(const Fd& fd) {
  auto queued = [&] {
    int count = -1;
    return ::ioctl(static_cast<int>(fd.get()), SIOCOUTQ, &count) == 0 ? count : -1;
  };
  for (int round = 0; round < 30; ++round) {
    const int before = queued();
    const bool moved = testing::WaitUntil([&] { return queued() != before; }, std::chrono::milliseconds(300));
    if (!moved && before >= 0) return before;
  }
  return std::nullopt;
}

class SessionCloseTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
    slots.MaxSessions = 10;
  }
  void TearDown() override {
    SocketLayerShutdown();
    EXPECT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; }));
  }

  /// A session from 127.0.0.1 with `settings`; the client's end.
  Fd StartSession(SessionSettings settings) {
    testing::AcceptedClient accepted = testing::AcceptFrom("127.0.0.1");
    EXPECT_TRUE(slots.TryTakeSlot());
    EXPECT_TRUE(TClientThread::Start(
        std::make_unique<TClientThread>(slots, std::move(accepted.session), std::move(settings), accepted.address)));
    return std::move(accepted.client);
  }

  testing::LogCapture log;
  SessionSlots slots;
};

TEST_F(SessionCloseTest, AClientThatResetsWhileTheFirstRemoteStaysSilentEndsTheWalk) {
  testing::LoopbackListener live(64, "127.0.0.4");
  // The first entry drops SYNs; the second would serve.
  testing::SynDropper dead("127.0.0.2", live.port());
  constexpr int kConnectBoundMs = 2000;
  Fd client = StartSession(SessionSettings{live.port(), "127.0.0.2,127.0.0.4", kConnectBoundMs});
  testing::CloseWithReset(client);
  // The walk ends with the client, well before the first attempt's bound.
  EXPECT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; },
                                 std::chrono::milliseconds(kConnectBoundMs / 2)));
  // Past the bound, where the walk would have gone on, the next remote
  // gets no connection, and nothing was logged: the client went, no remote failed.
  EXPECT_FALSE(live.Accept(std::chrono::milliseconds(kConnectBoundMs + 1000)).valid());
  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
}

/// A client with a small receive buffer from its first packet (so that its
/// window is small too), accepted through the relay's own layer.
testing::AcceptedClient AcceptWithSmallReceiveBuffer() {
  OwnedSocket listening(OpenTcpSocket());
  EXPECT_TRUE(BindAnyAddress(listening.Get(), 0));
  EXPECT_TRUE(ListenOn(listening.Get(), 5));
  testing::AcceptedClient accepted;
  accepted.client = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = static_cast<int>(accepted.client.get());
  const int small = 4096;
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(LocalPort(listening.Get()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  AcceptResult result = AcceptClient(listening.Get(), SocketMode::NonBlocking);
  EXPECT_NE(result.socket, InvalidSocket);
  accepted.session = OwnedSocket(result.socket);
  accepted.address = "127.0.0.1";
  return accepted;
}

TEST_F(SessionCloseTest, WhatTheResettingRemoteSentReachesAClientThatPausesItsReading) {
  testing::LoopbackListener backend;
  // The relay holds what the client has no room for, and what it cannot
  // hold stays queued at the remote's socket.
  testing::AcceptedClient accepted = AcceptWithSmallReceiveBuffer();
  ASSERT_TRUE(slots.TryTakeSlot());
  ASSERT_TRUE(TClientThread::Start(std::make_unique<TClientThread>(
      slots, std::move(accepted.session), SessionSettings{backend.port(), "127.0.0.1"}, accepted.address)));
  Fd client = std::move(accepted.client);
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());

  // The remote sends until every buffer on the way is full, then resets:
  // what was still queued at its own socket is lost with the reset, all
  // that the relay's side had taken is owed to the client.
  const std::string pattern = testing::PatternBytes(32 << 20, 21);
  std::size_t offered = 0;
  std::optional<int> unsent;
  while (offered < pattern.size() && !unsent) {
    const ssize_t n = ::send(static_cast<int>(remote.get()), pattern.data() + offered,
                             std::min<std::size_t>(64 << 10, pattern.size() - offered), MSG_DONTWAIT | MSG_NOSIGNAL);
    ASSERT_TRUE(n > 0 || errno == EAGAIN) << "the remote's send failed";
    if (n > 0) {
      offered += static_cast<std::size_t>(n);
    } else {
      unsent = QueuedOnceSettled(remote);
    }
  }
  ASSERT_TRUE(unsent.has_value()) << "32 MiB went through to a client that does not read";
  const std::size_t owed = offered - static_cast<std::size_t>(*unsent);
  testing::CloseWithReset(remote);
  // The session has seen the reset once its slot is back; the client then
  // reads nothing for well under the close bound, but more than a short one.
  ASSERT_TRUE(testing::WaitUntil([&] { return slots.ActiveSessions == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  bool closed = false;
  const std::string got = testing::ReceiveUntilClosed(client.get(), closed, std::chrono::seconds(30));
  EXPECT_TRUE(closed);
  EXPECT_GE(got.size(), owed);
  EXPECT_LE(got.size(), offered);
  EXPECT_EQ(testing::Digest(got), testing::Digest(pattern.substr(0, got.size())));
}

}  // namespace
}  // namespace quorvex
