#pragma once
// Plain blocking loopback sockets for tests, independent of the relay's own
// socket layer so that a fault there cannot hide itself.

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvex::testing {

/// A socket descriptor closed on destruction.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

private:
  int fd_ = -1;
};

/// A listening socket on a loopback address and a port, by default one the
/// kernel picked.
class LoopbackListener {
public:
  explicit LoopbackListener(int backlog = 64, const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  /// Accepts one connection, or an invalid Fd after `timeout`.
  Fd Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

/// A port free on every local address, where nothing listens (bound
/// briefly, then freed).
std::uint16_t UnusedPort();

/// Whether something listens on the port of every IPv4 address (a plain
/// bind of 127.0.0.1 to it fails).
bool PortInUse(std::uint16_t port);

/// Closes with a reset instead of an orderly end.
void CloseWithReset(Fd& fd);

/// Connects from `sourceAddress` (any 127.x address) to 127.0.0.1:port.
/// Invalid Fd when the connection fails.
Fd ConnectFrom(const std::string& sourceAddress, std::uint16_t port);
Fd ConnectLoopback(std::uint16_t port);

/// A connected pair over loopback: `near` is ours, `far` the accepted end.
struct SocketPair {
  Fd near;
  Fd far;
};
SocketPair MakeLoopbackPair(const std::string& sourceAddress = "127.0.0.1");

bool SendBytes(int fd, const std::string& bytes);

/// Reads exactly `count` bytes, or fewer if the peer ends or `timeout` passes.
std::string ReceiveBytes(int fd, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Reads until the peer closes (or resets) or `timeout` passes; `closed`
/// tells whether the end was seen.
std::string ReceiveUntilClosed(int fd, bool& closed,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Whether the peer has ended the connection (EOF or reset) within `timeout`,
/// discarding any data that arrives first.
bool PeerClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Deterministic pseudo-random bytes.
std::string PatternBytes(std::size_t count, std::uint32_t seed);

/// A 64-bit FNV-1a digest, for comparing large transfers.
std::uint64_t Digest(const std::string& bytes);

}  // namespace quorvex::testing
