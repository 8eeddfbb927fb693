// POSIX socket layer. There is no WSACleanup here, so the layer keeps a
// registry of every socket the process holds: shutting the layer down shuts
// each one down, which wakes every blocked accept, connect, poll, recv and
// send. The owners then close their own sockets (the listener its listening
// one, which frees the port). A descriptor leaves the registry before it is
// closed, so the sweep can never touch a number the kernel has already
// handed out again.

#include "platform/sockets.h"

#include <algorithm>
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_set>

// After the system headers, which declare the structures it fills.
#include "platform/common/address_text.h"
#include "platform/common/socket_address.h"

namespace quorvex {
namespace {

class SocketRegistry {
public:
  /// Registers a socket; false (and the socket shut down) once the layer is down.
  bool Add(int fd) {
    std::lock_guard lock(mutex_);
    if (down_) {
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    open_.insert(fd);
    return true;
  }

  void Remove(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
  }

  void Start() {
    std::lock_guard lock(mutex_);
    down_ = false;
  }

  /// Wakes every pending call; each socket's owner sees its calls fail and
  /// closes it.
  void ShutdownAll() {
    std::lock_guard lock(mutex_);
    down_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  /// Read on every session's way (several times a session): no lock.
  bool IsDown() const { return down_.load(); }

private:
  std::mutex mutex_;
  std::unordered_set<int> open_;
  std::atomic<bool> down_{false};
};

SocketRegistry& Registry() {
  // Never destroyed: detached threads may still close sockets while the
  // process exits.
  static auto* registry = new SocketRegistry;
  return *registry;
}

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

/// One call where reading and writing the flags would take two.
bool SetBlocking(int fd, bool blocking) {
  int nonBlocking = blocking ? 0 : 1;
  return ::ioctl(fd, FIONBIO, &nonBlocking) == 0;
}

int NativeFamily(AddressFamily family) { return family == AddressFamily::IPv6 ? AF_INET6 : AF_INET; }

/// The flags that give a new socket its mode from birth, with no further
/// call, and keep it out of any program the process starts.
int BirthFlags(SocketMode mode) { return SOCK_CLOEXEC | (mode == SocketMode::NonBlocking ? SOCK_NONBLOCK : 0); }

}  // namespace

SocketStartup SocketLayerStartup() {
  // splice() into a socket whose peer has gone raises SIGPIPE, where send()
  // is told not to (MSG_NOSIGNAL): the process ignores it once, here, rather
  // than each session thread blocking it.
  std::signal(SIGPIPE, SIG_IGN);
  Registry().Start();
  AllowNameLookups();
  return SocketStartup::Started;
}

void SocketLayerShutdown() {
  // Lookups first: a session woken from one must find no socket to try.
  StopNameLookups();
  Registry().ShutdownAll();
}

bool SocketLayerIsDown() { return Registry().IsDown(); }

SocketHandle OpenTcpSocket(AddressFamily family, SocketMode mode) {
  int fd = ::socket(NativeFamily(family), SOCK_STREAM | BirthFlags(mode), 0);
  if (fd < 0) return InvalidSocket;
  if (!Registry().Add(fd)) {
    ::close(fd);
    return InvalidSocket;
  }
  return fd;
}

bool BindAddress(SocketHandle socket, const IpAddress& address, std::uint16_t port) {
  // Without it a restart cannot bind while the last run's connections sit in
  // TIME_WAIT; Linux still refuses a port another program listens on.
  // Its failure is not fatal: the bind below still takes a port nobody
  // holds, and only a restart within TIME_WAIT would be refused.
  int on = 1;
  if (::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    std::fprintf(stderr, "quorvex: setsockopt(SO_REUSEADDR) failed: %s\n", std::strerror(errno));
  if (address.family == AddressFamily::IPv6 &&
      ::setsockopt(Fd(socket), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    return false;
  SocketAddress sa = MakeAddress(address, port);
  return ::bind(Fd(socket), sa.get(), sa.length) == 0;
}

std::string LastSocketError() {
  const int error = errno;
  return std::to_string(error) + ": " + std::strerror(error);
}

bool IPv6Supported() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  // The loopback address, not the any-address: a system whose IPv6 is
  // switched off still binds the any-address, but has no ::1.
  SocketAddress loopback = MakeAddress(IPv6Loopback(), 0);
  bool bound = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
               ::bind(fd, loopback.get(), loopback.length) == 0;
  ::close(fd);
  return bound;
}

bool ListenOn(SocketHandle socket, int backlog) { return ::listen(Fd(socket), backlog) == 0; }

namespace {

/// Milliseconds of the monotonic clock.
std::int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// poll on one socket for at most `timeoutMs` in all (-1: no bound). A
/// signal that cuts the wait short restarts it with what is left of the
/// time, so that signals coming faster than the time-out cannot hold it
/// open for ever.
int PollWithin(pollfd& p, int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  int ready;
  int waitMs = timeoutMs;
  while ((ready = ::poll(&p, 1, waitMs)) < 0 && errno == EINTR)
    if (timeoutMs >= 0) waitMs = static_cast<int>(std::max<std::int64_t>(deadline - NowMs(), 0));
  return ready;
}

/// The kernel takes the new descriptor before it waits for a client, so
/// without one an accept fails at once although nobody is there. Waits as
/// the accept would have (until a client comes, the socket is shut down or
/// the accept's time-out runs out), so that a relay out of descriptors says
/// so only when it has a client to turn away. True when the wait ran out.
bool WaitedInVainForClient(int listening) {
  timeval timeout{};
  socklen_t length = sizeof timeout;
  int waitMs = -1;
  if (::getsockopt(listening, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) == 0 &&
      (timeout.tv_sec != 0 || timeout.tv_usec != 0))
    waitMs = static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
  pollfd p{listening, POLLIN, 0};
  return PollWithin(p, waitMs) == 0;
}

/// The accepted descriptor's number and the process's limit; none when the
/// process has no limit or it cannot be read. Read each time: the limit can
/// be changed from outside while we run.
std::optional<DescriptorUse> DescriptorUseOf(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return DescriptorUse{static_cast<std::uint64_t>(fd), static_cast<std::uint64_t>(limit.rlim_cur)};
}

}  // namespace

AcceptResult AcceptClient(SocketHandle listening, SocketMode mode) {
  AcceptResult result;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd = ::accept4(Fd(listening), reinterpret_cast<sockaddr*>(&peer), &length, BirthFlags(mode));
  const int error = fd < 0 ? errno : 0;
  result.noDescriptor = error == EMFILE || error == ENFILE;
  if (result.noDescriptor && WaitedInVainForClient(Fd(listening))) {
    result.failure = AcceptFailure::TimedOut;
    return result;
  }
  if (fd < 0) {
    switch (error) {
      case EINTR: result.failure = AcceptFailure::Interrupted; break;
      case EAGAIN: result.failure = AcceptFailure::TimedOut; break;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case EINVAL:  // not listening, or shut down with the layer
      case EBADF:
      case ENOTSOCK: result.failure = AcceptFailure::Lasting; break;
      default: result.failure = AcceptFailure::Transient; break;
    }
    return result;
  }
  if (!Registry().Add(fd)) {
    ::close(fd);
    result.failure = AcceptFailure::Lasting;
    return result;
  }
  result.socket = fd;
  result.peer = AddressOf(peer);
  result.peerPort = PortOf(peer);
  result.descriptors = DescriptorUseOf(fd);
  return result;
}

bool SetAcceptTimeout(SocketHandle listening, int timeoutMs) {
  // Accepted sockets inherit it, but the relay waits on them only in poll
  // and never in a blocking receive, so it changes nothing for them.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return ::setsockopt(Fd(listening), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

void WakeAccepts(SocketHandle listening) { ::shutdown(Fd(listening), SHUT_RDWR); }

namespace {

/// The connect of ConnectTo and ConnectWatching on a non-blocking socket;
/// `watched` may be InvalidSocket (poll passes over a negative descriptor).
ConnectOutcome ConnectNonBlocking(int fd, const IpAddress& address, std::uint16_t port, int timeoutMs,
                                  SocketHandle watched) {
  SocketAddress sa = MakeAddress(address, port);
  if (::connect(fd, sa.get(), sa.length) == 0) return ConnectOutcome::Connected;
  if (errno != EINPROGRESS) return ConnectOutcome::Failed;
  // Asked nothing, the watched socket still reports a reset or failure
  // (POLLERR, POLLHUP), never its input or its orderly end.
  pollfd fds[2] = {{fd, POLLOUT, 0}, {Fd(watched), 0, 0}};
  const std::int64_t deadline = NowMs() + timeoutMs;
  int ready;
  int waitMs = timeoutMs;
  while ((ready = ::poll(fds, 2, waitMs)) < 0 && errno == EINTR)
    waitMs = static_cast<int>(std::max<std::int64_t>(deadline - NowMs(), 0));
  if (ready > 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) return ConnectOutcome::WatchedFailed;
  int error = 0;
  socklen_t length = sizeof error;
  const bool connected = ready > 0 && fds[0].revents != 0 &&
                         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
                         !Registry().IsDown();
  return connected ? ConnectOutcome::Connected : ConnectOutcome::Failed;
}

}  // namespace

bool ConnectTo(SocketHandle socket, const IpAddress& address, std::uint16_t port, int timeoutMs,
               SocketMode mode) {
  int fd = Fd(socket);
  // Non-blocking connect so that a remote that never answers fails within
  // the bound instead of the kernel's minutes of SYN retries. A blocking
  // socket is switched for the attempt only.
  const bool switched = mode == SocketMode::Blocking;
  if (switched && !SetBlocking(fd, false)) return false;
  const bool connected = ConnectNonBlocking(fd, address, port, timeoutMs, InvalidSocket) == ConnectOutcome::Connected;
  return (!switched || SetBlocking(fd, true)) && connected;
}

ConnectOutcome ConnectWatching(SocketHandle socket, const IpAddress& address, std::uint16_t port, int timeoutMs,
                               SocketHandle watched) {
  return ConnectNonBlocking(Fd(socket), address, port, timeoutMs, watched);
}

bool WaitForEither(SocketHandle first, Interest firstWants, SocketHandle second, Interest secondWants,
                   int timeoutMs, SocketEvents& firstFound, SocketEvents& secondFound) {
  auto events = [](Interest wants) {
    return static_cast<short>((wants.read ? POLLIN : 0) | (wants.write ? POLLOUT : 0));
  };
  pollfd fds[2] = {{Fd(first), events(firstWants), 0}, {Fd(second), events(secondWants), 0}};
  int count;
  do {
    count = ::poll(fds, 2, timeoutMs);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return false;
  auto found = [](short revents) {
    constexpr short kEnded = POLLHUP | POLLERR | POLLNVAL;
    SocketEvents events;
    events.ended = (revents & kEnded) != 0;
    events.readable = (revents & POLLIN) != 0 || events.ended;
    events.writable = (revents & POLLOUT) != 0 || events.ended;
    return events;
  };
  firstFound = found(fds[0].revents);
  secondFound = found(fds[1].revents);
  return true;
}

namespace {

ReceiveResult ReceiveOutcome(ssize_t n) {
  if (n > 0) return {ReceiveStatus::Data, static_cast<std::size_t>(n)};
  if (n == 0) return {ReceiveStatus::Closed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReceiveStatus::WouldBlock, 0};
  return {errno == ECONNRESET ? ReceiveStatus::Reset : ReceiveStatus::Failed, 0};
}

/// Drops up to a MiB of queued input. MSG_TRUNC has TCP drop the bytes
/// without copying them, so the small session stack needs no buffer for
/// them; nothing is written at the null buffer, though a sanitizer's
/// receive wrapper counts it as written (scripts/ci.d/tsan.supp).
ssize_t DropQueuedInput(int fd) {
  ssize_t n;
  do {
    n = ::recv(fd, nullptr, 1 << 20, MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

ReceiveResult ReceiveSome(SocketHandle socket, char* buffer, std::size_t capacity) {
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  return ReceiveOutcome(n);
}

ReceiveResult PeekSome(SocketHandle socket, char* buffer, std::size_t capacity) {
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, capacity, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  return ReceiveOutcome(n);
}

ReceiveResult DiscardInput(SocketHandle socket) { return ReceiveOutcome(DropQueuedInput(Fd(socket))); }

SendResult SendSome(SocketHandle socket, const char* data, std::size_t count) {
  ssize_t n;
  do {
    n = ::send(Fd(socket), data, count, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {false, static_cast<std::size_t>(n)};
  return {errno != EAGAIN && errno != EWOULDBLOCK, 0};
}

void ShutdownSending(SocketHandle socket) { ::shutdown(Fd(socket), SHUT_WR); }

void SetKeepAlive(SocketHandle socket) {
  int on = 1;
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

void SetNoDelay(SocketHandle socket) {
  int on = 1;
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool TakeSocketError(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  // A socket the system cannot even report on has failed too.
  return ::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0;
}

namespace {

void ReleaseAndClose(int fd) {
  Registry().Remove(fd);
  ::close(fd);
}

}  // namespace

void CloseWithReset(SocketHandle socket) {
  int fd = Fd(socket);
  if (fd < 0) return;
  // A linger of zero makes the close send a reset at once.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ReleaseAndClose(fd);
}

void ShutdownBoth(SocketHandle socket) { ::shutdown(Fd(socket), SHUT_RDWR); }

void CloseSocket(SocketHandle socket) {
  int fd = Fd(socket);
  if (fd < 0) return;
  // Input left unread makes the kernel answer close with a reset, which
  // throws away whatever we had already queued for the peer. A peer that
  // never stops sending could keep the drain going for ever: past the bound
  // it gets its reset.
  constexpr int kDrainReceives = 64;
  for (int drained = 0; drained < kDrainReceives; ++drained) {
    if (DropQueuedInput(fd) <= 0) break;
  }
  ReleaseAndClose(fd);
}

void CloseFinishedSocket(SocketHandle socket) {
  int fd = Fd(socket);
  if (fd >= 0) ReleaseAndClose(fd);
}

}  // namespace quorvex

namespace quorvex {

std::uint16_t LocalPort(SocketHandle socket) {
  sockaddr_storage sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return PortOf(sa);
}

std::optional<SocketEndpoint> LocalEndpoint(SocketHandle socket) {
  sockaddr_storage sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return std::nullopt;
  return SocketEndpoint{AddressOf(sa), PortOf(sa)};
}

std::optional<SocketEndpoint> PeerEndpoint(SocketHandle socket) {
  sockaddr_storage sa{};
  socklen_t length = sizeof sa;
  if (::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return std::nullopt;
  return SocketEndpoint{AddressOf(sa), PortOf(sa)};
}

std::optional<IpAddress> ParseIPv6Text(std::string_view text) { return IPv6FromText(text); }

}  // namespace quorvex
