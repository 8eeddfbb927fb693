#pragma once
// Plain blocking loopback sockets for tests, independent of the relay's own
// socket layer so that a fault there cannot hide itself. The same calls work
// on POSIX sockets and on Winsock (support/posix/, support/win32/).

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvex::testing {

/// A POSIX descriptor or a Winsock SOCKET.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

/// A socket closed on destruction.
class Fd {
public:
  Fd() = default;
  explicit Fd(NativeSocket fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  NativeSocket get() const { return fd_; }
  bool valid() const { return fd_ != kNoSocket; }
  NativeSocket release() {
    NativeSocket fd = fd_;
    fd_ = kNoSocket;
    return fd;
  }
  void reset();

private:
  NativeSocket fd_ = kNoSocket;
};

/// A listening socket on a loopback address and a port, by default one the
/// system picked. A bind or listen that fails is a test failure.
class LoopbackListener {
public:
  explicit LoopbackListener(int backlog = 64, const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  /// Bound to a port the system picked, not listening yet: connections are
  /// refused, and no other socket can take the port until Listen().
  static LoopbackListener Refusing(const std::string& address = "127.0.0.1");
  void Listen(int backlog = 64);
  std::uint16_t port() const { return port_; }
  /// Accepts one connection, or an invalid Fd after `timeout`.
  Fd Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  LoopbackListener(const std::string& address, std::uint16_t port);
  Fd fd_;
  std::uint16_t port_ = 0;
};

/// A port nothing holds now, below the ephemeral range. Another program may
/// take it before the test does: only for a private network namespace, or
/// where a port number must be written out before anything can hold it.
std::uint16_t UnusedPort();

/// Closes with a reset instead of an orderly end.
void CloseWithReset(Fd& fd);

/// Connects from `sourceAddress` (any 127.x address) to 127.0.0.1:port.
/// Invalid Fd when the connection fails.
Fd ConnectFrom(const std::string& sourceAddress, std::uint16_t port);
/// The same, to `address` (an IPv4 loopback address) on `port`.
Fd ConnectFrom(const std::string& sourceAddress, const std::string& address, std::uint16_t port);
Fd ConnectLoopback(std::uint16_t port);

bool SendBytes(NativeSocket fd, const std::string& bytes);

/// Reads exactly `count` bytes, or fewer if the peer ends or `timeout` passes.
std::string ReceiveBytes(NativeSocket fd, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Reads until the peer closes (or resets) or `timeout` passes; `closed`
/// tells whether the end was seen.
std::string ReceiveUntilClosed(NativeSocket fd, bool& closed,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Whether the peer has ended the connection (EOF or reset) within `timeout`,
/// discarding any data that arrives first.
bool PeerClosed(NativeSocket fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Deterministic pseudo-random bytes.
std::string PatternBytes(std::size_t count, std::uint32_t seed);

/// A 64-bit FNV-1a digest, for comparing large transfers.
std::uint64_t Digest(const std::string& bytes);

}  // namespace quorvex::testing
