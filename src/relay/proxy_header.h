#pragma once
// The PROXY protocol header, versions 1 (a line of text) and 2 (binary),
// that tells the far end of a relayed connection who the client is: built
// for a remote before any byte of the client, and read from a balancer in
// front of the relay before any byte of the client it speaks for.

#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

enum class ProxyVersion { V1 = 1, V2 = 2 };

/// What a header says about the connection that carries it.
enum class ProxyCommand {
  Proxy,    ///< relayed: the header names the client and where it connected to
  Local,    ///< version 2 LOCAL: the sender's own connection (a health check)
  Unknown,  ///< version 1 UNKNOWN, or version 2 PROXY for anything but TCP over
            ///< IPv4 or IPv6: no client named, the connection stands for itself
};

struct ProxyHeader {
  ProxyVersion version = ProxyVersion::V1;
  ProxyCommand command = ProxyCommand::Unknown;
  SocketEndpoint source;       ///< the client; only for Proxy
  SocketEndpoint destination;  ///< where the client connected to; only for Proxy
};

/// The longest version 1 line, its CR LF included.
inline constexpr std::size_t ProxyV1MaxLength = 107;
/// The fixed part of a version 2 header: signature, version and command,
/// family and protocol, length of the rest.
inline constexpr std::size_t ProxyV2FixedLength = 16;

/// The header for a connection from `source` to `destination`: "PROXY TCP4
/// ..." or "PROXY TCP6 ..." for version 1, the PROXY command over STREAM
/// with AF_INET or AF_INET6 for version 2. Endpoints of two families cannot
/// be told in one header: then "PROXY UNKNOWN" (version 1) or the PROXY
/// command with AF_UNSPEC and no addresses (version 2), as the protocol
/// asks of a sender that cannot fill the header in.
std::string BuildProxyHeader(ProxyVersion version, const SocketEndpoint& source, const SocketEndpoint& destination);

/// The header that names no client: "PROXY UNKNOWN" or the PROXY command
/// with AF_UNSPEC and no addresses.
std::string BuildUnknownProxyHeader(ProxyVersion version);

/// The header for the client connected on `client`: its far end as the
/// source, its local end (where it connected to) as the destination; the
/// header that names no client when the system cannot tell them.
std::string ProxyHeaderForClient(SocketHandle client, ProxyVersion version);

/// Sends all of `header` on the non-blocking `remote` just connected,
/// waiting at most `timeoutMs` for room; false when the remote failed or
/// the time ran out. A header is far smaller than a fresh connection's send
/// buffer, so the first send takes it.
bool SendProxyHeader(SocketHandle remote, std::string_view header, int timeoutMs);

enum class ProxyParseStatus { Complete, Incomplete, Invalid };

/// The verdict on the bytes at the start of a connection.
struct ProxyParse {
  ProxyParseStatus status = ProxyParseStatus::Invalid;
  ProxyHeader header;       ///< Complete: what it says
  std::size_t length = 0;   ///< Complete: its bytes; those after it are the client's
  std::size_t needed = 0;   ///< Incomplete: no verdict before at least this many more
  const char* reason = "";  ///< Invalid: why, short enough for a log line
};

/// Reads a header from the start of `data`, telling the versions apart by
/// their signatures. Version 1: "PROXY", one space, TCP4 or TCP6 and four
/// fields each after one space (addresses of the family, dotted decimal
/// without leading zeros or IPv6 text; ports in decimal without leading
/// zeros), CR LF, all within 107 bytes; UNKNOWN takes anything up to the CR
/// LF. Version 2: the 12-byte signature, version 2, LOCAL or PROXY, an
/// assigned family and protocol, the length of the rest; the addresses of
/// the family and the TLVs after them must fit in that length, each TLV
/// within it by its own length. A bare CR or LF in a version 1 line is
/// invalid at once.
ProxyParse ParseProxyHeader(std::string_view data);

/// How long the relay waits for a whole header from a balancer: a TCP
/// retransmit fits in it, as the protocol asks.
inline constexpr int ProxyHeaderDeadlineMs = 3000;

enum class ProxyReadStatus {
  Read,      ///< a valid header was taken, and nothing after it
  Invalid,   ///< the bytes are no valid header
  TimedOut,  ///< no whole header within the deadline
  Closed,    ///< the peer ended the connection before a whole header
  Failed,    ///< the connection or the wait failed
};

struct ProxyRead {
  ProxyReadStatus status = ProxyReadStatus::Failed;
  ProxyHeader header;       ///< Read: what it says
  const char* reason = "";  ///< other than Read: why, short enough for a log line
};

/// Reads a header from the start of a connected non-blocking socket within
/// `deadlineMs`: it peeks at what has arrived until it has a verdict, then
/// takes exactly the header's bytes, so that the client's first byte is the
/// next one received. A header split over segments is waited for; the pauses
/// between peeks are in docs/design.md.
ProxyRead ReadProxyHeader(SocketHandle socket, int deadlineMs = ProxyHeaderDeadlineMs);

}  // namespace quorvex
