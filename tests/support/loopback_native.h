#pragma once
// The few socket calls the loopback support needs, one implementation per
// platform (posix/loopback_native.cpp, win32/loopback_native.cpp). Calls
// interrupted by a signal are retried inside.

#include "support/loopback.h"

namespace quorvex::testing::native {

/// A new blocking IPv4 stream socket, or kNoSocket.
NativeSocket OpenStream();
void Close(NativeSocket socket);
bool Bind(NativeSocket socket, const std::string& address, std::uint16_t port);
bool Listen(NativeSocket socket, int backlog);
std::uint16_t LocalPort(NativeSocket socket);
bool Connect(NativeSocket socket, const std::string& address, std::uint16_t port);
NativeSocket Accept(NativeSocket listening);
/// Whether the socket becomes readable (data, end or error) before `deadline`.
bool WaitReadable(NativeSocket socket, std::chrono::steady_clock::time_point deadline);
/// Bytes sent, or a negative number when the connection failed.
long Send(NativeSocket socket, const char* data, std::size_t count);
/// Bytes received, 0 at the peer's end, negative on a failure or reset.
long Receive(NativeSocket socket, char* buffer, std::size_t capacity);
/// Makes receives and sends return at once, as the relay's own sockets do.
bool SetNonBlocking(NativeSocket socket);
/// Makes the next close a reset.
void SetHardClose(NativeSocket socket);
/// The last socket error, as text for a failure message.
std::string LastError();

}  // namespace quorvex::testing::native
