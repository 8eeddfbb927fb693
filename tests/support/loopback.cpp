#include "support/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <random>
#include <unistd.h>

namespace quorvex::testing {
namespace {

sockaddr_in Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool WaitIn(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, RemainingMs(deadline));
  } while (r < 0 && errno == EINTR);
  return r == 1;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LoopbackListener::LoopbackListener(int backlog, const std::string& address, std::uint16_t port) {
  fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = Address(address, port);
  ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd_.get(), backlog);
  socklen_t length = sizeof sa;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &length);
  port_ = ntohs(sa.sin_port);
}

Fd LoopbackListener::Accept(std::chrono::milliseconds timeout) {
  if (!WaitIn(fd_.get(), std::chrono::steady_clock::now() + timeout)) return Fd();
  return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

std::uint16_t UnusedPort() {
  // Below the kernel's ephemeral range: there, any outgoing connection of a
  // test running beside this one may take the port between our pick and the
  // relay's bind. Checked on the any-address, where the relay binds: a port
  // free on 127.0.0.1 alone may still be held on another 127.x address.
  static std::mt19937 random(static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
                             static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<std::uint16_t>(pick(random));
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = Address("0.0.0.0", port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return port;
  }
  LoopbackListener probe(1, "0.0.0.0");
  return probe.port();
}

bool PortInUse(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = Address("127.0.0.1", port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
}

void CloseWithReset(Fd& fd) {
  linger hard{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  fd.reset();
}

Fd ConnectFrom(const std::string& sourceAddress, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source = Address(sourceAddress, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return Fd();
  sockaddr_in target = Address("127.0.0.1", port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return Fd();
  return fd;
}

Fd ConnectLoopback(std::uint16_t port) { return ConnectFrom("127.0.0.1", port); }

SocketPair MakeLoopbackPair(const std::string& sourceAddress) {
  LoopbackListener listener;
  SocketPair pair;
  pair.near = ConnectFrom(sourceAddress, listener.port());
  pair.far = listener.Accept();
  return pair;
}

bool SendBytes(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReceiveBytes(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[65536];
  while (out.size() < count && WaitIn(fd, deadline)) {
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string ReceiveUntilClosed(int fd, bool& closed, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[65536];
  closed = false;
  while (WaitIn(fd, deadline)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool PeerClosed(int fd, std::chrono::milliseconds timeout) {
  bool closed = false;
  ReceiveUntilClosed(fd, closed, timeout);
  return closed;
}

std::string PatternBytes(std::size_t count, std::uint32_t seed) {
  std::string out(count, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::uint64_t Digest(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace quorvex::testing
