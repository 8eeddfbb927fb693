// Windows Sockets 2 (ws2_32), for IPv6 beside IPv4; every Windows has it.
// WSACleanup is the stop: once the start-up
// count of the process reaches zero, every call still pending in any thread
// fails and every socket is released. What such a call returns differs
// between systems (an accept may report an aborted operation, a select may
// report the socket readable and the recv after it fail), so every caller
// treats whatever a call returns after the stop as the end of that call.

#include "platform/sockets.h"

#include "platform/resolver.h"
#include "platform/win32/windows_headers.h"
// After the system headers, which declare the structures it fills.
#include "platform/common/address_text.h"
#include "platform/common/socket_address.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace quorvex {
namespace {

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

/// Set by the stop's WSACleanup, cleared by the next start-up: Winsock
/// itself only says that the layer is not started.
std::atomic<bool> layerDown{false};

int NativeFamily(AddressFamily family) { return family == AddressFamily::IPv6 ? AF_INET6 : AF_INET; }

bool SetBlocking(SOCKET socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

AcceptFailure ClassifyAcceptError(int error) {
  switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAETIMEDOUT:
      return AcceptFailure::Transient;  // that peer gave up; the next may not
    default:
      // Out of sockets or buffers, the layer shut down (WSANOTINITIALISED,
      // WSAENOTSOCK, an aborted or cancelled call) or anything unforeseen:
      // the caller pauses before it tries again, so nothing can spin.
      return AcceptFailure::Lasting;
  }
}

}  // namespace

SocketStartup SocketLayerStartup() {
  layerDown = false;
  WSADATA description{};
  switch (::WSAStartup(MAKEWORD(2, 2), &description)) {
    case 0:
      AllowNameLookups();
      return SocketStartup::Started;
    // Older socket layers report a version they cannot give as WSAEINVAL.
    case WSAEINVAL: return SocketStartup::VersionNotSupported;
    case WSASYSNOTREADY: return SocketStartup::SystemNotReady;
    case WSAVERNOTSUPPORTED: return SocketStartup::VersionRefused;
    default: return SocketStartup::Failed;
  }
}

void SocketLayerShutdown() {
  // Lookups first: a session woken from one must find no socket to try.
  StopNameLookups();
  layerDown = true;
  ::WSACleanup();
}

bool SocketLayerIsDown() { return layerDown; }

SocketHandle OpenTcpSocket(AddressFamily family, SocketMode mode) {
  SOCKET socket = ::socket(NativeFamily(family), SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) return InvalidSocket;
  // Winsock makes every socket blocking: the mode takes a call of its own.
  if (mode == SocketMode::NonBlocking && !SetBlocking(socket, false)) {
    ::closesocket(socket);
    return InvalidSocket;
  }
  return static_cast<SocketHandle>(socket);
}

bool BindAddress(SocketHandle socket, const IpAddress& address, std::uint16_t port) {
  // No SO_REUSEADDR: on Windows it would let the bind take a port that
  // another program is listening on.
  DWORD on = 1;
  if (address.family == AddressFamily::IPv6 &&
      ::setsockopt(Native(socket), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return false;
  SocketAddress sa = MakeAddress(address, port);
  return ::bind(Native(socket), sa.get(), sa.length) == 0;
}

std::string LastSocketError() {
  const int error = ::WSAGetLastError();
  return win32::SystemErrorText(static_cast<DWORD>(error));
}

bool IPv6Supported() {
  SOCKET socket = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) return false;
  DWORD on = 1;
  // The loopback address, not the any-address: a system whose IPv6 is
  // switched off still binds the any-address, but has no ::1.
  SocketAddress loopback = MakeAddress(IPv6Loopback(), 0);
  bool bound = ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) == 0 &&
               ::bind(socket, loopback.get(), loopback.length) == 0;
  ::closesocket(socket);
  return bound;
}

bool ListenOn(SocketHandle socket, int backlog) { return ::listen(Native(socket), backlog) == 0; }

AcceptResult AcceptClient(SocketHandle listening, SocketMode mode) {
  AcceptResult result;
  sockaddr_storage peer{};
  int length = sizeof peer;
  SOCKET client = ::accept(Native(listening), reinterpret_cast<sockaddr*>(&peer), &length);
  if (client == INVALID_SOCKET) {
    result.failure = ClassifyAcceptError(::WSAGetLastError());
    return result;
  }
  // The accepted socket has the listening one's mode, which is blocking.
  if (mode == SocketMode::NonBlocking && !SetBlocking(client, false)) {
    ::closesocket(client);
    result.failure = AcceptFailure::Transient;
    return result;
  }
  result.socket = static_cast<SocketHandle>(client);
  result.peer = AddressOf(peer);
  result.peerPort = PortOf(peer);
  return result;
}

bool SetAcceptTimeout(SocketHandle, int) {
  // SO_RCVTIMEO does not bound accept here; only the listener accepts.
  return false;
}

void WakeAccepts(SocketHandle listening) {
  sockaddr_storage local{};
  int length = sizeof local;
  if (::getsockname(Native(listening), reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
  IpAddress address = AddressOf(local);
  const std::uint16_t port = LocalPort(listening);
  // A port on every address is reached through loopback.
  if (address == IpAddress{address.family, {}}) {
    if (address.family == AddressFamily::IPv6) {
      address.bytes[15] = 1;
    } else {
      address.bytes = {127, 0, 0, 1};
    }
  }
  SocketHandle waker = OpenTcpSocket(address.family);
  if (waker == InvalidSocket) return;
  ConnectTo(waker, address, port, 2000);
  CloseSocket(waker);
}

namespace {

/// Whether a socket has failed (a reset): a peek tells it from input, an
/// orderly end or nothing yet, without taking anything. The socket is
/// non-blocking, as a session's are.
bool PeekFindsFailure(SOCKET socket) {
  char byte;
  if (::recv(socket, &byte, 1, MSG_PEEK) != SOCKET_ERROR) return false;
  return ::WSAGetLastError() != WSAEWOULDBLOCK;
}

/// How often a connect looks at the socket it watches: select reports a
/// reset only as input, which a socket with input waiting reports at once.
constexpr std::int64_t kWatchLookMs = 100;

/// The connect of ConnectTo and ConnectWatching on a non-blocking socket;
/// `watched` may be InvalidSocket.
ConnectOutcome ConnectNonBlocking(SOCKET native, const IpAddress& address, std::uint16_t port, int timeoutMs,
                                  SocketHandle watched) {
  SocketAddress sa = MakeAddress(address, port);
  if (::connect(native, sa.get(), sa.length) == 0) return ConnectOutcome::Connected;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return ConnectOutcome::Failed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (watched != InvalidSocket && PeekFindsFailure(Native(watched))) return ConnectOutcome::WatchedFailed;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(native, &writable);
    FD_SET(native, &failed);
    const std::int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ConnectOutcome::Failed;
    const std::int64_t waitMs = watched != InvalidSocket ? std::min(left, kWatchLookMs) : left;
    timeval limit{static_cast<long>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000)};
    // A refused attempt shows in the exception set, a finished one in the
    // write set; SO_ERROR settles systems that report both.
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready < 0) return ConnectOutcome::Failed;
    if (ready == 0) continue;
    int error = 0;
    int length = sizeof error;
    const bool connected = FD_ISSET(native, &writable) && !FD_ISSET(native, &failed) &&
                           ::getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
                           error == 0;
    return connected ? ConnectOutcome::Connected : ConnectOutcome::Failed;
  }
}

}  // namespace

bool ConnectTo(SocketHandle socket, const IpAddress& address, std::uint16_t port, int timeoutMs,
               SocketMode mode) {
  SOCKET native = Native(socket);
  // Non-blocking for the attempt, so that a remote that never answers fails
  // within the bound instead of the system's retries of a minute; a
  // blocking socket is switched back after it.
  const bool switched = mode == SocketMode::Blocking;
  if (switched && !SetBlocking(native, false)) return false;
  const bool connected =
      ConnectNonBlocking(native, address, port, timeoutMs, InvalidSocket) == ConnectOutcome::Connected;
  return (!switched || SetBlocking(native, true)) && connected;
}

ConnectOutcome ConnectWatching(SocketHandle socket, const IpAddress& address, std::uint16_t port, int timeoutMs,
                               SocketHandle watched) {
  return ConnectNonBlocking(Native(socket), address, port, timeoutMs, watched);
}

bool WaitForEither(SocketHandle first, Interest firstWants, SocketHandle second, Interest secondWants,
                   int timeoutMs, SocketEvents& firstFound, SocketEvents& secondFound) {
  fd_set readable;
  fd_set writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  if (firstWants.read) FD_SET(Native(first), &readable);
  if (firstWants.write) FD_SET(Native(first), &writable);
  if (secondWants.read) FD_SET(Native(second), &readable);
  if (secondWants.write) FD_SET(Native(second), &writable);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Winsock ignores the first argument and refuses three empty sets.
  int count = ::select(0, readable.fd_count > 0 ? &readable : nullptr, writable.fd_count > 0 ? &writable : nullptr,
                       nullptr, timeoutMs < 0 ? nullptr : &limit);
  if (count == SOCKET_ERROR) return false;
  // A reset or closed socket shows as readable or writable; the call that
  // follows tells which.
  firstFound = {FD_ISSET(Native(first), &readable) != 0, FD_ISSET(Native(first), &writable) != 0, false};
  secondFound = {FD_ISSET(Native(second), &readable) != 0, FD_ISSET(Native(second), &writable) != 0, false};
  return true;
}

namespace {

ReceiveResult ReceiveOutcome(int n) {
  if (n > 0) return {ReceiveStatus::Data, static_cast<std::size_t>(n)};
  if (n == 0) return {ReceiveStatus::Closed, 0};
  switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK: return {ReceiveStatus::WouldBlock, 0};
    case WSAECONNRESET: return {ReceiveStatus::Reset, 0};
    default: return {ReceiveStatus::Failed, 0};
  }
}

}  // namespace

ReceiveResult ReceiveSome(SocketHandle socket, char* buffer, std::size_t capacity) {
  return ReceiveOutcome(::recv(Native(socket), buffer, static_cast<int>(capacity), 0));
}

ReceiveResult PeekSome(SocketHandle socket, char* buffer, std::size_t capacity) {
  return ReceiveOutcome(::recv(Native(socket), buffer, static_cast<int>(capacity), MSG_PEEK));
}

ReceiveResult DiscardInput(SocketHandle socket) {
  char discard[4096];
  return ReceiveOutcome(::recv(Native(socket), discard, sizeof discard, 0));
}

SendResult SendSome(SocketHandle socket, const char* data, std::size_t count) {
  int n = ::send(Native(socket), data, static_cast<int>(count), 0);
  if (n != SOCKET_ERROR) return {false, static_cast<std::size_t>(n)};
  return {::WSAGetLastError() != WSAEWOULDBLOCK, 0};
}

void ShutdownSending(SocketHandle socket) { ::shutdown(Native(socket), SD_SEND); }

std::optional<std::size_t> UnacknowledgedBytes(SocketHandle) {
  // Winsock has no portable way to ask; a closing socket waits for its peer's
  // end or for the bound.
  return std::nullopt;
}

void SetKeepAlive(SocketHandle socket) {
  int on = 1;
  ::setsockopt(Native(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
}

void SetNoDelay(SocketHandle socket) {
  BOOL on = TRUE;
  ::setsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool TakeSocketError(SocketHandle socket) {
  int error = 0;
  int length = sizeof error;
  return ::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
         error != 0;
}

void CloseWithReset(SocketHandle socket) {
  if (socket == InvalidSocket) return;
  // A linger of zero makes closesocket a hard close: a reset at once.
  linger abort{1, 0};
  ::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  ::closesocket(Native(socket));
}

void ShutdownBoth(SocketHandle socket) { ::shutdown(Native(socket), SD_BOTH); }

void CloseSocket(SocketHandle socket) {
  if (socket == InvalidSocket) return;
  SOCKET native = Native(socket);
  // Input left unread makes the system answer the close with a reset, which
  // throws away whatever was still queued for the peer.
  if (SetBlocking(native, false)) {
    char discard[4096];
    while (::recv(native, discard, sizeof discard, 0) > 0) {
    }
  }
  ::closesocket(native);
}

void CloseFinishedSocket(SocketHandle socket) {
  if (socket != InvalidSocket) ::closesocket(Native(socket));
}

}  // namespace quorvex

namespace quorvex {

std::uint16_t LocalPort(SocketHandle socket) {
  sockaddr_storage sa{};
  int length = sizeof sa;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return PortOf(sa);
}

std::optional<SocketEndpoint> LocalEndpoint(SocketHandle socket) {
  sockaddr_storage sa{};
  int length = sizeof sa;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return std::nullopt;
  return SocketEndpoint{AddressOf(sa), PortOf(sa)};
}

std::optional<SocketEndpoint> PeerEndpoint(SocketHandle socket) {
  sockaddr_storage sa{};
  int length = sizeof sa;
  if (::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return std::nullopt;
  return SocketEndpoint{AddressOf(sa), PortOf(sa)};
}

std::optional<IpAddress> ParseIPv6Text(std::string_view text) { return IPv6FromText(text); }

}  // namespace quorvex
