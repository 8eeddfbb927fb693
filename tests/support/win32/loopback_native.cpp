// Winsock needs a start-up before the first call. The support makes none of
// its own: the count of start-ups must reach zero at the relay layer's
// shutdown for that shutdown to wake anything, so the tests start the layer
// through the relay's interface before they open sockets here.

#include "support/loopback_native.h"

#include "platform/win32/windows_headers.h"

#include <algorithm>

namespace quorvex::testing::native {
namespace {

// NativeSocket is signed and SOCKET unsigned, so handles are cast back here before a Winsock call.
SOCKET Native(NativeSocket socket) { return static_cast<SOCKET>(socket); }

sockaddr_in Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = ::htons(port);
  sa.sin_addr.s_addr = ::inet_addr(ip.c_str());
  return sa;
}

}  // namespace

NativeSocket OpenStream() {
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
  // Winsock reports failure as INVALID_SOCKET, an unsigned value that is never below zero; it is
  // mapped by name to the value Fd::valid() tests for.
  return socket == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(socket);
}

void Close(NativeSocket socket) { ::closesocket(Native(socket)); }

bool Bind(NativeSocket socket, const std::string& address, std::uint16_t port) {
  sockaddr_in sa = Address(address, port);
  return ::bind(Native(socket), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool Listen(NativeSocket socket, int backlog) { return ::listen(Native(socket), backlog) == 0; }

std::uint16_t LocalPort(NativeSocket socket) {
  sockaddr_in sa{};
  int length = sizeof sa;
  if (::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return ::ntohs(sa.sin_port);
}

bool Connect(NativeSocket socket, const std::string& address, std::uint16_t port) {
  sockaddr_in sa = Address(address, port);
  return ::connect(Native(socket), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

NativeSocket Accept(NativeSocket listening) {
  // No retry loop as on POSIX: signals do not interrupt Winsock calls.
  SOCKET socket = ::accept(Native(listening), nullptr, nullptr);
  return socket == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(socket);
}

bool WaitReadable(NativeSocket socket, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past becomes a zero timeout, which makes select() look once and return; a
  // negative one would be invalid.
  long micros = std::max<long>(0, static_cast<long>(left.count()));
  // Split because the second field holds only the microseconds below one second: 2500000 left
  // gives 2 and 500000.
  timeval timeout{micros / 1000000, micros % 1000000};
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Native(socket), &readable);
  // Winsock ignores the first argument.
  return ::select(0, &readable, nullptr, nullptr, &timeout) == 1;
}

long Send(NativeSocket socket, const char* data, std::size_t count) {
  // Winsock takes the length as an int, hence the cap at 1 << 30. A larger block goes out in part
  // and SendBytes() sends the rest with further calls. SOCKET_ERROR is -1, which keeps failures
  // negative.
  return ::send(Native(socket), data, static_cast<int>(std::min<std::size_t>(count, 1 << 30)), 0);
}

long Receive(NativeSocket socket, char* buffer, std::size_t capacity) {
  return ::recv(Native(socket), buffer, static_cast<int>(std::min<std::size_t>(capacity, 1 << 30)), 0);
}

bool SetNonBlocking(NativeSocket socket) {
  u_long on = 1;
  return ::ioctlsocket(Native(socket), FIONBIO, &on) == 0;
}

void SetHardClose(NativeSocket socket) {
  // Lingering on with zero seconds makes closesocket() drop unsent data and reset the connection.
  linger hard{1, 0};
  ::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

// Winsock keeps its errors apart from errno and per thread, so this must follow the failed call on
// the same thread.
std::string LastError() { return "Winsock error " + std::to_string(::WSAGetLastError()); }

}  // namespace quorvex::testing::native
