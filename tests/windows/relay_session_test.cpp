// A real session (TClientThread) between Winsock peers on loopback: traffic
// both ways at once, and a session's end with bytes still on their way.

#include "platform/sockets.h"
#include "platform/win32/windows_headers.h"
#include "relay/client_thread.h"
#include "relay/session_slots.h"
#include "support/loopback.h"
#include "support/test_log.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// Steps a linear congruential generator once per byte and keeps bits 16 to 23, so a seed gives the
// same bytes on each run. Seed 1 steps to 0x41C67EA6, which makes the first byte 0xC6.
std::string Pattern(std::size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

/// Receives until `count` bytes came, the peer ended, or `bound` passed.
std::string ReceiveUpTo(SocketHandle socket, std::size_t count, std::chrono::milliseconds bound) {
  std::string out;
  std::string buffer(65536, '\0');
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    SocketEvents found, unused;
    // The same socket fills both places, the second with no events asked for. Waiting in slices of
    // 100 ms lets the loop check its deadline even when nothing arrives.
    if (!WaitForEither(socket, {true, false}, socket, {}, 100, found, unused)) break;
    if (!found.readable) continue;
    // The cap keeps bytes beyond `count` in the socket for a later call.
    ReceiveResult got = ReceiveSome(socket, buffer.data(), std::min(buffer.size(), count - out.size()));
    if (got.status != ReceiveStatus::Data) break;
    out.append(buffer.data(), got.count);
  }
  return out;
}

/// A session relaying a client to a backend, each end a socket of the test.
class RelaySession : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
    // The backend must listen before the session starts, because the session connects to this port
    // on its own thread and the accept further down waits for that connection.
    listening_ = Listen(backendPort_);
    SocketHandle front = Listen(frontPort_);
    client = OpenTcpSocket();
    ASSERT_TRUE(ConnectTo(client, IpAddress::FromIPv4(::inet_addr("127.0.0.1")), frontPort_, 5000));
    AcceptResult served = AcceptClient(front, SocketMode::NonBlocking);
    CloseSocket(front);
    ASSERT_NE(served.socket, InvalidSocket);
    slots.TakeSlot();
    auto session = std::make_unique<TClientThread>(slots, OwnedSocket(served.socket),
                                                   SessionSettings{backendPort_, "127.0.0.1"}, "127.0.0.1");
    // The thread's callable owns the session, so the test keeps no pointer to it and can only end
    // it through the sockets or the layer's shutdown.
    session_ = std::thread([s = std::move(session)] { s->Execute(); });
    AcceptResult remote = AcceptClient(listening_);
    ASSERT_NE(remote.socket, InvalidSocket);
    backend = remote.socket;
  }

  void TearDown() override {
    // The stop wakes whatever still waits, the session's thread included.
    SocketLayerShutdown();
    // A set-up that failed early leaves no thread to join, and joining then would throw. A thread
    // that did start must be joined, since destroying a joinable std::thread ends the process.
    if (session_.joinable()) session_.join();
  }

  // Binds to port 0 so that the system picks a free port, then reads the number back into `port`.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  static SocketHandle Listen(std::uint16_t& port) {
    SocketHandle socket = OpenTcpSocket();
    EXPECT_TRUE(BindAnyAddress(socket, 0));
    EXPECT_TRUE(ListenOn(socket, 5));
    sockaddr_in sa{};
    int length = sizeof sa;
    ::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&sa), &length);
    port = ::ntohs(sa.sin_port);
    return socket;
  }

  testing::LogCapture log;
  SessionSlots slots;
  SocketHandle client = InvalidSocket;
  SocketHandle backend = InvalidSocket;

private:
  std::uint16_t backendPort_ = 0;
  std::uint16_t frontPort_ = 0;
  SocketHandle listening_ = InvalidSocket;
  std::thread session_;
};

TEST_F(RelaySession, AClientThatUploadsBeforeItReadsAndABackendThatStreamsWhileItReadsBothFinish) {
  constexpr std::size_t kSize = 16 << 20;
  const std::string up = Pattern(kSize, 1);
  const std::string down = Pattern(kSize, 2);
  auto stream = std::async(std::launch::async, [&] { return testing::SendBytes(backend, down); });
  auto uploaded = std::async(std::launch::async, [&] { return ReceiveUpTo(backend, kSize, 60s); });
  // The client reads nothing until its whole upload is handed over, so the download backs up
  // meanwhile. A relay that stopped taking the upload while the download could not move would
  // stall both sides for good.
  auto streamed = std::async(std::launch::async, [&] {
    testing::SendBytes(client, up);
    return ReceiveUpTo(client, kSize, 60s);
  });
  ASSERT_EQ(streamed.wait_for(60s), std::future_status::ready) << "the transfer stalled";
  // Comparing inside EXPECT_TRUE keeps a failure from printing 16 MiB of bytes.
  EXPECT_TRUE(streamed.get() == down) << "the download differs";
  ASSERT_EQ(uploaded.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(uploaded.get() == up) << "the upload differs";
  EXPECT_TRUE(stream.get());
}

TEST_F(RelaySession, BytesOnTheirWayWhenTheBackendEndsReachAClientThatReadsSlowlyAndStillSends) {
  constexpr std::size_t kSent = 1 << 20;
  const std::string bytes = Pattern(kSent, 3);
  auto send = std::async(std::launch::async, [&] {
    testing::SendBytes(backend, bytes);
    ShutdownSending(backend);
    // Goes on reading what the client sends until the end reaches it.
    return ReceiveUpTo(backend, std::size_t(-1), 30s).size();
  });
  std::size_t received = 0;
  bool ended = false;
  std::string buffer(8192, '\0');
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // With at most 8192 bytes per read, 1 MiB takes at least 128 rounds, or 640 ms of sleep, so
    // much of the data is still under way after the backend has finished sending.
    std::this_thread::sleep_for(5ms);
    // Client bytes keep coming after the backend's end. If the relay closed its socket with such
    // bytes unread, TCP could answer with a reset and the client could lose data it had not yet
    // read.
    testing::SendBytes(client, "b");
    SocketEvents found, unused;
    if (!WaitForEither(client, {true, false}, client, {}, 0, found, unused)) break;
    if (!found.readable) continue;
    ReceiveResult got = ReceiveSome(client, buffer.data(), buffer.size());
    if (got.status == ReceiveStatus::Data) received += got.count;
    // Set before the loop breaks, and true only for an orderly close; a reset or running out of
    // time leaves it false.
    ended = got.status == ReceiveStatus::Closed;
    if (got.status != ReceiveStatus::Data) break;
  }
  EXPECT_EQ(received, kSent);
  EXPECT_TRUE(ended) << "the end came as a reset";
  // The session lasts until the client has ended too.
  CloseSocket(client);
  EXPECT_TRUE(log.WaitFor("SUCCESS: Session closed from IP = 127.0.0.1"));
  EXPECT_EQ(send.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace quorvex
