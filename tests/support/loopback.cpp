#include "support/loopback.h"

#include "support/loopback_native.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace quorvex::testing {

Fd& Fd::operator=(Fd&& other) noexcept {
  // A self-move would otherwise close the socket and leave nothing to take over.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ != kNoSocket) native::Close(fd_);
  // Marks the socket as gone, so a second reset() or the destructor cannot close a number the
  // system has since given to another socket.
  fd_ = kNoSocket;
}

LoopbackListener::LoopbackListener(const std::string& address, std::uint16_t port)
    : fd_(native::OpenStream()) {
  if (!fd_.valid()) {
    ADD_FAILURE() << "loopback listener: no socket: " << native::LastError();
    return;
  }
  if (!native::Bind(fd_.get(), address, port)) {
    ADD_FAILURE() << "loopback listener: cannot bind " << address << ":" << port << ": " << native::LastError();
    fd_.reset();
    return;
  }
  // Read back from the socket because port 0 lets the system choose; after a failed bind port_
  // stays 0.
  port_ = native::LocalPort(fd_.get());
}

LoopbackListener::LoopbackListener(int backlog, const std::string& address, std::uint16_t port)
    : LoopbackListener(address, port) {
  Listen(backlog);
}

LoopbackListener LoopbackListener::Refusing(const std::string& address) { return LoopbackListener(address, 0); }

void LoopbackListener::Listen(int backlog) {
  if (fd_.valid() && !native::Listen(fd_.get(), backlog))
    ADD_FAILURE() << "loopback listener: cannot listen on " << port_ << ": " << native::LastError();
}

Fd LoopbackListener::Accept(std::chrono::milliseconds timeout) {
  if (!fd_.valid() || !native::WaitReadable(fd_.get(), std::chrono::steady_clock::now() + timeout)) return Fd();
  return Fd(native::Accept(fd_.get()));
}

std::uint16_t UnusedPort() {
  // Below the ephemeral range, where an outgoing connection of a test running
  // beside this one may take the port. Checked on the any-address, where the
  // relay binds: a port free on 127.0.0.1 alone may be held on another 127.x.
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<std::uint16_t>(pick(random));
    // The probe is closed when it goes out of scope, which frees the port again for the caller.
    Fd probe(native::OpenStream());
    if (probe.valid() && native::Bind(probe.get(), "0.0.0.0", port)) return port;
  }
  ADD_FAILURE() << "no unused port below 32000";
  return 0;
}

void CloseWithReset(Fd& fd) {
  native::SetHardClose(fd.get());
  fd.reset();
}

Fd ConnectFrom(const std::string& sourceAddress, const std::string& address, std::uint16_t port) {
  Fd fd(native::OpenStream());
  if (!fd.valid() || !native::Bind(fd.get(), sourceAddress, 0)) return Fd();
  if (!native::Connect(fd.get(), address, port)) return Fd();
  return fd;
}

Fd ConnectFrom(const std::string& sourceAddress, std::uint16_t port) {
  return ConnectFrom(sourceAddress, "127.0.0.1", port);
}

Fd ConnectLoopback(std::uint16_t port) { return ConnectFrom("127.0.0.1", port); }

bool SendBytes(NativeSocket fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    long n = native::Send(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReceiveBytes(NativeSocket fd, std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[65536];
  while (out.size() < count && native::WaitReadable(fd, deadline)) {
    // Asks for no more than is missing, so later bytes stay in the socket for the next call: with
    // 100000 wanted and 65536 read, the next read takes at most 34464.
    long n = native::Receive(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string ReceiveUntilClosed(NativeSocket fd, bool& closed, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[65536];
  closed = false;
  while (native::WaitReadable(fd, deadline)) {
    long n = native::Receive(fd, buffer, sizeof buffer);
    // Zero is an orderly end and a negative count a reset or failure; both set `closed`, while a
    // timeout leaves it false.
    if (n <= 0) {
      closed = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool PeerClosed(NativeSocket fd, std::chrono::milliseconds timeout) {
  bool closed = false;
  ReceiveUntilClosed(fd, closed, timeout);
  return closed;
}

std::string PatternBytes(std::size_t count, std::uint32_t seed) {
  std::string out(count, '\0');
  // The + 1 keeps seed 0 off the state 0, which the shifts would never leave. From state 1 the
  // first round gives 0x42021, so the first byte is 0x21.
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
