/*
 * Carries out the native calls on POSIX IPv4 sockets. Accept, WaitReadable, Send and Receive start
 * again when a signal interrupts them, and the wait works out its remaining time anew from the
 * deadline on each round. A failed call leaves its cause in errno, which LastError() turns into
 * text, so it has to be asked before another call overwrites it.
 */
#include "support/loopback_native.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvex::testing::native {
namespace {

int Fd(NativeSocket socket) { return static_cast<int>(socket); }

sockaddr_in Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past becomes 0, a single look without waiting; a negative number would make
  // poll() wait without end.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

NativeSocket OpenStream() {
  // Close-on-exec keeps the socket out of programs a test starts, where an inherited copy would
  // hold the connection open after the test closed its own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kNoSocket : fd;
}

void Close(NativeSocket socket) { ::close(Fd(socket)); }

bool Bind(NativeSocket socket, const std::string& address, std::uint16_t port) {
  sockaddr_in sa = Address(address, port);
  return ::bind(Fd(socket), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool Listen(NativeSocket socket, int backlog) { return ::listen(Fd(socket), backlog) == 0; }

std::uint16_t LocalPort(NativeSocket socket) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool Connect(NativeSocket socket, const std::string& address, std::uint16_t port) {
  sockaddr_in sa = Address(address, port);
  return ::connect(Fd(socket), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

NativeSocket Accept(NativeSocket listening) {
  int fd;
  do {
    fd = ::accept4(Fd(listening), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoSocket : fd;
}

bool WaitReadable(NativeSocket socket, std::chrono::steady_clock::time_point deadline) {
  pollfd p{Fd(socket), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, RemainingMs(deadline));
  } while (r < 0 && errno == EINTR);
  // poll() also reports hang-up and error, though only POLLIN is asked for, so those wake the
  // reader too.
  return r == 1;
}

long Send(NativeSocket socket, const char* data, std::size_t count) {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending to a closed peer could raise SIGPIPE and end the test program
    // instead of returning an error.
    n = ::send(Fd(socket), data, count, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long Receive(NativeSocket socket, char* buffer, std::size_t capacity) {
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool SetNonBlocking(NativeSocket socket) {
  int on = 1;
  return ::ioctl(Fd(socket), FIONBIO, &on) == 0;
}

void SetHardClose(NativeSocket socket) {
  // Lingering on for zero seconds: close() drops unsent data and sends a reset.
  linger hard{1, 0};
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

std::string LastError() { return std::strerror(errno); }

}  // namespace quorvex::testing::native
