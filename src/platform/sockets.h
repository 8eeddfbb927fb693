#pragma once
// The socket layer the relay engine is written against. Each platform side
// (posix/sockets.cpp with linux/socket_queue.cpp, win32/sockets.cpp) maps it
// onto its own calls and turns native error codes into the few outcomes the
// callers tell apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

/// A socket handle wide enough for a POSIX descriptor and a Winsock SOCKET.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle InvalidSocket = -1;

/// The address families the relay speaks.
enum class AddressFamily { IPv4, IPv6 };

/// An IPv4 or IPv6 address, its bytes in network order; an IPv4 address
/// takes the first four.
struct IpAddress {
  AddressFamily family = AddressFamily::IPv4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress FromIPv4(std::uint32_t networkOrder) {
    IpAddress address;
    std::memcpy(address.bytes.data(), &networkOrder, 4);
    return address;
  }
  /// The IPv4 address in network byte order; only for the IPv4 family.
  std::uint32_t IPv4() const {
    std::uint32_t networkOrder;
    std::memcpy(&networkOrder, bytes.data(), 4);
    return networkOrder;
  }
  bool operator==(const IpAddress&) const = default;
};

/// How a start of the socket layer went, in the outcomes the listener tells
/// apart.
enum class SocketStartup {
  Started,
  VersionNotSupported,  ///< the version asked for is above what the layer gives
  SystemNotReady,       ///< the network subsystem is not ready
  VersionRefused,       ///< the layer gives no version the caller can use
  Failed,               ///< any other failure
};

/// Starts the socket layer for the process.
SocketStartup SocketLayerStartup();

/// Shuts the socket layer down for the whole process: every accept, wait,
/// receive or send still pending in any thread fails at once, and so does
/// every later call until the next start-up.
void SocketLayerShutdown();

/// True from the shutdown until the next start-up: a call that failed then
/// may have been cut by the shutdown rather than by its peer.
bool SocketLayerIsDown();

/// Whether receives, sends and connects on a socket wait for their outcome.
/// A non-blocking one returns at once; its caller waits with WaitForEither.
enum class SocketMode { Blocking, NonBlocking };

/// A new stream socket of the family in the mode, or InvalidSocket.
SocketHandle OpenTcpSocket(AddressFamily family = AddressFamily::IPv4, SocketMode mode = SocketMode::Blocking);

/// Binds to `address` on `port` (host order); the any-address of a family
/// (all bytes zero) stands for every local address of it. An IPv6 socket
/// takes IPv6 only, so that it never competes with an IPv4 one for the
/// same port.
bool BindAddress(SocketHandle socket, const IpAddress& address, std::uint16_t port);

/// Binds to the any-address of the family on `port` (host order).
inline bool BindAnyAddress(SocketHandle socket, std::uint16_t port, AddressFamily family = AddressFamily::IPv4) {
  return BindAddress(socket, IpAddress{family, {}}, port);
}

/// Whether the system has IPv6: an IPv6 socket can be made and bound to
/// the loopback address ::1.
bool IPv6Supported();

bool ListenOn(SocketHandle socket, int backlog);

/// The system's reason for the latest socket call that failed on this
/// thread, in its words and with its number ("98: Address already in use";
/// on Win32 the system's message, then its code in parentheses).
std::string LastSocketError();

/// Why an accept gave no connection.
enum class AcceptFailure {
  None,
  Interrupted,  ///< a signal cut the call short: retry without a word
  Transient,    ///< that one connection failed (the peer gave up): go on at once
  Lasting,      ///< would fail again at once: out of descriptors, buffers or
                ///< memory (the connection stays queued), or the socket unusable
  TimedOut,     ///< no client came within the accept time-out
};

/// How far an accepted client's descriptor is from the process's limit on
/// descriptors. The kernel hands out the lowest free number, so a number
/// near the limit means nearly every number below it is taken.
struct DescriptorUse {
  std::uint64_t number = 0;  ///< the accepted client's descriptor
  std::uint64_t limit = 0;   ///< numbers below it can be had
};

struct AcceptResult {
  SocketHandle socket = InvalidSocket;
  IpAddress peer;
  std::uint16_t peerPort = 0;  ///< host order
  AcceptFailure failure = AcceptFailure::None;
  /// The accept found no descriptor for a client, neither the process's
  /// nor the system's (POSIX).
  bool noDescriptor = false;
  /// For an accepted client, where the platform limits a process's
  /// descriptors (POSIX, unless the process is unlimited).
  std::optional<DescriptorUse> descriptors;
};

/// Accepts a client on the blocking `listening` socket; the client's socket
/// comes in `mode`.
AcceptResult AcceptClient(SocketHandle listening, SocketMode mode = SocketMode::Blocking);

/// Makes an accept on `listening` give up after `timeoutMs` with
/// AcceptFailure::TimedOut. False where the platform cannot (Win32: its
/// accept has no time-out).
bool SetAcceptTimeout(SocketHandle listening, int timeoutMs);

/// Wakes the accepts waiting on `listening`, so that their callers look
/// at their stop flag, without closing it: its owner still does. POSIX
/// shuts it down, which fails them and every later accept; Win32, whose
/// shutdown wakes no accept, connects to it once from loopback, and the
/// caller drops the connection it accepts.
void WakeAccepts(SocketHandle listening);

/// Connects to an address of the socket's family and a port (host order),
/// giving up after `timeoutMs`. `mode` is the one the socket was opened in,
/// and the socket keeps it.
bool ConnectTo(SocketHandle socket, const IpAddress& address, std::uint16_t port, int timeoutMs,
               SocketMode mode = SocketMode::Blocking);

/// How a connect that watched another connection went.
enum class ConnectOutcome {
  Connected,
  Failed,
  WatchedFailed,  ///< the watched connection reset or failed first: the attempt was given up
};

/// ConnectTo on a non-blocking socket, watching `watched` meanwhile: when
/// that one resets or fails, the attempt is given up at once. Nothing is
/// read from `watched`; input or an orderly end there is no failure.
ConnectOutcome ConnectWatching(SocketHandle socket, const IpAddress& address, std::uint16_t port, int timeoutMs,
                               SocketHandle watched);

/// What a wait asks of one socket.
struct Interest {
  bool read = false;
  bool write = false;
};

/// What a wait found for one socket. A socket that has failed or hung up
/// counts as readable and writable, so that the call that follows reports
/// it; `ended` says so where the platform tells it apart.
struct SocketEvents {
  bool readable = false;
  bool writable = false;
  bool ended = false;
};

/// Blocks until one of the two sockets is ready for what is asked of it, or
/// `timeoutMs` passes (-1: no bound). False when the wait itself fails, as
/// it does once the layer is shut down.
bool WaitForEither(SocketHandle first, Interest firstWants, SocketHandle second, Interest secondWants,
                   int timeoutMs, SocketEvents& firstFound, SocketEvents& secondFound);

/// WouldBlock: a non-blocking socket had nothing yet.
enum class ReceiveStatus { Data, Closed, Reset, Failed, WouldBlock };

struct ReceiveResult {
  ReceiveStatus status = ReceiveStatus::Failed;
  std::size_t count = 0;
};

ReceiveResult ReceiveSome(SocketHandle socket, char* buffer, std::size_t capacity);

/// Copies up to `capacity` of the bytes that have arrived without taking
/// them: the next receive or peek gets them again. Reports as ReceiveSome
/// does; a peek finds the end (Closed) only once every byte before it is
/// taken.
ReceiveResult PeekSome(SocketHandle socket, char* buffer, std::size_t capacity);

struct SendResult {
  bool failed = false;
  std::size_t count = 0;  ///< bytes taken, possibly none
};

/// Sends what the socket takes now, without waiting. Never raises a signal.
SendResult SendSome(SocketHandle socket, const char* data, std::size_t count);

/// Throws away the input that has arrived, without waiting; reports as
/// ReceiveSome does (Closed once the peer has ended).
ReceiveResult DiscardInput(SocketHandle socket);

/// Ends the sending side only: the peer sees the end after the last byte,
/// and the socket can still receive.
void ShutdownSending(SocketHandle socket);

/// Bytes sent on the socket that the peer has not yet acknowledged, where
/// the platform tells; nothing where it does not.
std::optional<std::size_t> UnacknowledgedBytes(SocketHandle socket);

void SetKeepAlive(SocketHandle socket);

/// Sends what each send gives at once, instead of holding a short segment
/// back until the peer has acknowledged the one before (Nagle's rule).
void SetNoDelay(SocketHandle socket);

/// Whether the connection has failed (reset by the peer, or another error
/// the system holds for it). The error is taken: a second look reports it
/// no more.
bool TakeSocketError(SocketHandle socket);

/// Closes with a reset instead of an orderly end, and releases the socket
/// from the layer: what the system still held for the peer is dropped.
void CloseWithReset(SocketHandle socket);

/// Shuts the connection down for both directions; the result is not examined.
void ShutdownBoth(SocketHandle socket);

/// Closes the socket and releases it from the layer.
void CloseSocket(SocketHandle socket);

/// Closes a socket whose input was read to its end and whose sending side
/// is already shut down: nothing is left to shut or to drain.
void CloseFinishedSocket(SocketHandle socket);

/// The one owner of a socket: it closes the socket when it goes, so every
/// path out of its holder closes it, and only once. Moves, never copies.
class OwnedSocket {
public:
  OwnedSocket() = default;
  explicit OwnedSocket(SocketHandle socket) : socket_(socket) {}
  ~OwnedSocket() { Close(); }
  OwnedSocket(OwnedSocket&& other) noexcept : socket_(other.socket_) { other.socket_ = InvalidSocket; }
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) {
      Close();
      socket_ = other.socket_;
      other.socket_ = InvalidSocket;
    }
    return *this;
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  SocketHandle Get() const { return socket_; }
  bool Valid() const { return socket_ != InvalidSocket; }

  /// Closes the socket now, if it holds one.
  void Close() {
    if (socket_ != InvalidSocket) CloseSocket(socket_);
    socket_ = InvalidSocket;
  }

  /// Shuts both directions down first: the peer sees the end even where
  /// the close itself is held up.
  void ShutDownAndClose() {
    if (socket_ != InvalidSocket) ShutdownBoth(socket_);
    Close();
  }

  /// Closes a connection both of whose directions have ended (see
  /// CloseFinishedSocket), if it holds one.
  void CloseFinished() {
    if (socket_ != InvalidSocket) CloseFinishedSocket(socket_);
    socket_ = InvalidSocket;
  }

  /// Closes now with a reset, if it holds a socket.
  void CloseWithReset() {
    if (socket_ != InvalidSocket) quorvex::CloseWithReset(socket_);
    socket_ = InvalidSocket;
  }

private:
  SocketHandle socket_ = InvalidSocket;
};

/// An IPv6 address in its text forms (RFC 4291, an embedded dotted IPv4
/// tail included), by the system's own conversion (inet_pton); nothing for
/// any other text, blanks, brackets, prefixes and zones included.
std::optional<IpAddress> ParseIPv6Text(std::string_view text);

/// The local port (host order) a bound socket holds; 0 when it holds none
/// or the system cannot tell. A bind to port 0 is answered this way.
std::uint16_t LocalPort(SocketHandle socket);

/// One end of a connection: an address and a port (host order).
struct SocketEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

/// The local end of a connected socket (for an accepted client, the
/// address and port it connected to); none when the system cannot tell.
std::optional<SocketEndpoint> LocalEndpoint(SocketHandle socket);

/// The far end of a connected socket; none when it is no longer connected
/// or the system cannot tell.
std::optional<SocketEndpoint> PeerEndpoint(SocketHandle socket);

}  // namespace quorvex
