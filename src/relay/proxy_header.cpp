#include "relay/proxy_header.h"

#include "platform/thread.h"
#include "relay/addresses.h"
#include "relay/networks.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace quorvex {
namespace {

constexpr char kV2SignatureBytes[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr std::string_view kV2Signature(kV2SignatureBytes, 12);
constexpr std::string_view kV1Signature = "PROXY ";
/// "PROXY UNKNOWN\r\n", the shortest version 1 line.
constexpr std::size_t kV1MinLength = 15;

constexpr std::uint8_t kV2VersionProxy = 0x21;
constexpr std::uint8_t kV2TcpOverIPv4 = 0x11;
constexpr std::uint8_t kV2TcpOverIPv6 = 0x21;
constexpr std::uint8_t kV2Unspecified = 0x00;

ProxyParse Invalid(const char* reason) {
  ProxyParse parse;
  parse.reason = reason;
  return parse;
}

ProxyParse Incomplete(std::size_t needed) {
  ProxyParse parse;
  parse.status = ProxyParseStatus::Incomplete;
  parse.needed = needed;
  return parse;
}

ProxyParse Complete(const ProxyHeader& header, std::size_t length) {
  ProxyParse parse;
  parse.status = ProxyParseStatus::Complete;
  parse.header = header;
  parse.length = length;
  return parse;
}

/// Whether the bytes so far could begin `signature`, or begin with it.
bool AgreesWith(std::string_view data, std::string_view signature) {
  const std::size_t common = std::min(data.size(), signature.size());
  return data.substr(0, common) == signature.substr(0, common);
}

/// The protocol's IPv6 form is groups of hexadecimal digits only, so an
/// IPv4-mapped address keeps its last 32 bits in hexadecimal too.
std::string V1AddressText(const IpAddress& address) {
  std::string text = FormatIpAddress(address);
  if (address.family == AddressFamily::IPv4 || text.find('.') == std::string::npos) return text;
  static const char kHex[] = "0123456789abcdef";
  auto group = [&](int first) {
    const unsigned value = address.bytes[first] << 8 | address.bytes[first + 1];
    std::string digits;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (value >> shift) & 0xF;
      if (digit != 0 || !digits.empty() || shift == 0) digits += kHex[digit];
    }
    return digits;
  };
  return "::ffff:" + group(12) + ":" + group(14);
}

void AppendBigEndian16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

std::uint16_t BigEndian16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[at]) << 8 | static_cast<std::uint8_t>(data[at + 1]));
}

/// A port in decimal, 0 to 65535, without a leading zero.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

/// The fields of a version 1 line between "PROXY " and its CR LF.
ProxyParse ParseV1Fields(std::string_view fields, std::size_t length) {
  ProxyHeader header;
  header.version = ProxyVersion::V1;
  constexpr std::string_view kUnknown = "UNKNOWN";
  if (fields.starts_with(kUnknown) && (fields.size() == kUnknown.size() || fields[kUnknown.size()] == ' ')) {
    header.command = ProxyCommand::Unknown;
    return Complete(header, length);
  }
  const std::string_view protocol = fields.substr(0, fields.find(' '));
  const bool v4 = protocol == "TCP4";
  if (!v4 && protocol != "TCP6") return Invalid("version 1 protocol other than TCP4, TCP6 or UNKNOWN");
  std::string_view parts[5];
  for (int i = 0; i < 5; ++i) {
    const std::size_t space = i < 4 ? fields.find(' ') : fields.size();
    if (space == std::string_view::npos) return Invalid("version 1 line without its five fields");
    parts[i] = fields.substr(0, space);
    // Exactly one space between fields: an empty part is a second space.
    if (parts[i].empty()) return Invalid("version 1 line without its five fields");
    fields.remove_prefix(i < 4 ? space + 1 : space);
  }
  if (parts[4].find(' ') != std::string_view::npos) return Invalid("version 1 line with more than five fields");
  auto address = [v4](std::string_view text) { return v4 ? ParseDottedQuad(text) : ParseIPv6(text); };
  const std::optional<IpAddress> source = address(parts[1]);
  if (!source) return Invalid(v4 ? "version 1 source address not TCP4" : "version 1 source address not TCP6");
  const std::optional<IpAddress> destination = address(parts[2]);
  if (!destination)
    return Invalid(v4 ? "version 1 destination address not TCP4" : "version 1 destination address not TCP6");
  const std::optional<std::uint16_t> sourcePort = ParsePort(parts[3]);
  if (!sourcePort) return Invalid("version 1 source port malformed");
  const std::optional<std::uint16_t> destinationPort = ParsePort(parts[4]);
  if (!destinationPort) return Invalid("version 1 destination port malformed");
  header.command = ProxyCommand::Proxy;
  header.source = {*source, *sourcePort};
  header.destination = {*destination, *destinationPort};
  return Complete(header, length);
}

ProxyParse ParseV1(std::string_view data) {
  if (data.size() < kV1Signature.size()) return Incomplete(kV1MinLength - data.size());
  const std::size_t end = data.find_first_of("\r\n");
  if (end == std::string_view::npos || end + 2 > ProxyV1MaxLength) {
    if (end != std::string_view::npos || data.size() + 2 > ProxyV1MaxLength)
      return Invalid("version 1 line without CR LF within 107 bytes");
    return Incomplete(std::max<std::size_t>(2, kV1MinLength > data.size() ? kV1MinLength - data.size() : 0));
  }
  if (data[end] == '\n') return Invalid("version 1 line ended by LF without CR");
  if (end + 1 == data.size()) return Incomplete(1);
  if (data[end + 1] != '\n') return Invalid("version 1 line with CR without LF");
  return ParseV1Fields(data.substr(kV1Signature.size(), end - kV1Signature.size()), end + 2);
}

/// The address block's size for a version 2 family and protocol, or none
/// when the protocol leaves the block to be skipped whole (AF_UNSPEC or
/// UNSPEC: the addresses are to be ignored, and no TLVs are told apart).
std::optional<std::size_t> V2AddressBytes(std::uint8_t familyAndProtocol) {
  if ((familyAndProtocol & 0x0F) == 0) return std::nullopt;
  switch (familyAndProtocol >> 4) {
    case 1: return 12;   // two IPv4 addresses, two ports
    case 2: return 36;   // two IPv6 addresses, two ports
    case 3: return 216;  // two AF_UNIX paths
    default: return std::nullopt;
  }
}

ProxyParse ParseV2(std::string_view data) {
  if (data.size() < ProxyV2FixedLength) return Incomplete(ProxyV2FixedLength - data.size());
  const auto versionAndCommand = static_cast<std::uint8_t>(data[12]);
  const auto familyAndProtocol = static_cast<std::uint8_t>(data[13]);
  if (versionAndCommand >> 4 != 2) return Invalid("version 2 signature with another version");
  const unsigned command = versionAndCommand & 0x0F;
  if (command > 1) return Invalid("version 2 command other than LOCAL or PROXY");
  if (familyAndProtocol >> 4 > 3 || (familyAndProtocol & 0x0F) > 2)
    return Invalid("version 2 address family or protocol unassigned");
  const std::size_t rest = BigEndian16(data, 14);
  const std::size_t length = ProxyV2FixedLength + rest;
  if (data.size() < length) return Incomplete(length - data.size());

  const std::string_view block = data.substr(ProxyV2FixedLength, rest);
  if (const std::optional<std::size_t> addressBytes = V2AddressBytes(familyAndProtocol)) {
    if (*addressBytes > rest) return Invalid("version 2 addresses longer than the header");
    for (std::size_t at = *addressBytes; at < rest;) {
      if (rest - at < 3) return Invalid("version 2 TLV cut short");
      const std::size_t next = at + 3 + BigEndian16(block, at + 1);
      if (next > rest) return Invalid("version 2 TLV longer than the header");
      at = next;
    }
  }

  ProxyHeader header;
  header.version = ProxyVersion::V2;
  if (command == 0) {
    header.command = ProxyCommand::Local;
  } else if (familyAndProtocol == kV2TcpOverIPv4 || familyAndProtocol == kV2TcpOverIPv6) {
    const bool v4 = familyAndProtocol == kV2TcpOverIPv4;
    const std::size_t addressLength = v4 ? 4 : 16;
    header.command = ProxyCommand::Proxy;
    for (SocketEndpoint* endpoint : {&header.source, &header.destination}) {
      endpoint->address.family = v4 ? AddressFamily::IPv4 : AddressFamily::IPv6;
    }
    std::copy_n(block.data(), addressLength, reinterpret_cast<char*>(header.source.address.bytes.data()));
    std::copy_n(block.data() + addressLength, addressLength,
                reinterpret_cast<char*>(header.destination.address.bytes.data()));
    header.source.port = BigEndian16(block, 2 * addressLength);
    header.destination.port = BigEndian16(block, 2 * addressLength + 2);
  } else {
    header.command = ProxyCommand::Unknown;
  }
  return Complete(header, length);
}

}  // namespace

std::string BuildUnknownProxyHeader(ProxyVersion version) {
  if (version == ProxyVersion::V1) return "PROXY UNKNOWN\r\n";
  std::string header(kV2Signature);
  header += static_cast<char>(kV2VersionProxy);
  header += static_cast<char>(kV2Unspecified);
  AppendBigEndian16(header, 0);
  return header;
}

std::string BuildProxyHeader(ProxyVersion version, const SocketEndpoint& source, const SocketEndpoint& destination) {
  if (source.address.family != destination.address.family) return BuildUnknownProxyHeader(version);
  const bool v4 = source.address.family == AddressFamily::IPv4;
  if (version == ProxyVersion::V1) {
    return std::string(v4 ? "PROXY TCP4 " : "PROXY TCP6 ") + V1AddressText(source.address) + " " +
           V1AddressText(destination.address) + " " + std::to_string(source.port) + " " +
           std::to_string(destination.port) + "\r\n";
  }
  std::string header(kV2Signature);
  header += static_cast<char>(kV2VersionProxy);
  const std::size_t addressLength = v4 ? 4 : 16;
  header += static_cast<char>(v4 ? kV2TcpOverIPv4 : kV2TcpOverIPv6);
  AppendBigEndian16(header, static_cast<std::uint16_t>(2 * addressLength + 4));
  header.append(reinterpret_cast<const char*>(source.address.bytes.data()), addressLength);
  header.append(reinterpret_cast<const char*>(destination.address.bytes.data()), addressLength);
  AppendBigEndian16(header, source.port);
  AppendBigEndian16(header, destination.port);
  return header;
}

std::string ProxyHeaderForClient(SocketHandle client, ProxyVersion version) {
  const std::optional<SocketEndpoint> source = PeerEndpoint(client);
  const std::optional<SocketEndpoint> destination = LocalEndpoint(client);
  if (!source || !destination) return BuildUnknownProxyHeader(version);
  return BuildProxyHeader(version, *source, *destination);
}

bool SendProxyHeader(SocketHandle remote, std::string_view header, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!header.empty()) {
    const SendResult sent = SendSome(remote, header.data(), header.size());
    if (sent.failed) return false;
    header.remove_prefix(sent.count);
    if (header.empty()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    SocketEvents found, unused;
    if (left <= 0 || !WaitForEither(remote, {false, true}, remote, {}, static_cast<int>(left), found, unused))
      return false;
  }
  return true;
}

ProxyParse ParseProxyHeader(std::string_view data) {
  if (data.empty()) return Incomplete(kV1MinLength);
  if (AgreesWith(data, kV1Signature)) return ParseV1(data);
  if (AgreesWith(data, kV2Signature)) return ParseV2(data);
  return Invalid("no PROXY protocol signature");
}

namespace {

/// What a peek asks for first: a whole version 1 line, or a version 2
/// header with IPv6 addresses and a few TLVs.
constexpr std::size_t kFirstPeekBytes = 256;
/// The pauses between peeks while part of a header waits for the rest: a
/// socket with bytes queued stays readable, so a wait alone would spin.
constexpr int kFirstPauseMs = 1;
constexpr int kLongestPauseMs = 16;

ProxyRead ReadFailure(ProxyReadStatus status, const char* reason) {
  ProxyRead read;
  read.status = status;
  read.reason = reason;
  return read;
}

/// Takes the `count` bytes already peeked at: they are queued, so the
/// non-blocking receives find them at once.
bool TakeQueued(SocketHandle socket, char* buffer, std::size_t count) {
  for (std::size_t taken = 0; taken < count;) {
    const ReceiveResult received = ReceiveSome(socket, buffer + taken, count - taken);
    if (received.status != ReceiveStatus::Data) return false;
    taken += received.count;
  }
  return true;
}

}  // namespace

ProxyRead ReadProxyHeader(SocketHandle socket, int deadlineMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  // On the heap: a session's stack is small, and a version 2 header may
  // declare up to 64 KiB.
  std::vector<char> buffer(kFirstPeekBytes);
  std::size_t seen = 0;
  int pauseMs = kFirstPauseMs;
  for (;;) {
    // Rounded up: the wait must not end before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return ReadFailure(ProxyReadStatus::TimedOut,
                         seen == 0 ? "no PROXY header in time" : "PROXY header incomplete in time");
    SocketEvents found, unused;
    if (!WaitForEither(socket, {true, false}, socket, {}, static_cast<int>(left), found, unused))
      return ReadFailure(ProxyReadStatus::Failed, "wait for the PROXY header failed");
    if (!found.readable) continue;

    const ReceiveResult peeked = PeekSome(socket, buffer.data(), buffer.size());
    if (peeked.status == ReceiveStatus::WouldBlock) continue;
    if (peeked.status == ReceiveStatus::Closed)
      return ReadFailure(ProxyReadStatus::Closed, "connection closed before the PROXY header");
    if (peeked.status != ReceiveStatus::Data)
      return ReadFailure(ProxyReadStatus::Failed, "connection failed before the PROXY header");

    const ProxyParse parse = ParseProxyHeader(std::string_view(buffer.data(), peeked.count));
    if (parse.status == ProxyParseStatus::Invalid) return ReadFailure(ProxyReadStatus::Invalid, parse.reason);
    if (parse.status == ProxyParseStatus::Complete) {
      if (!TakeQueued(socket, buffer.data(), parse.length))
        return ReadFailure(ProxyReadStatus::Failed, "receive of the PROXY header failed");
      ProxyRead read;
      read.status = ProxyReadStatus::Read;
      read.header = parse.header;
      return read;
    }
    const bool filled = peeked.count == buffer.size();
    if (peeked.count + parse.needed > buffer.size()) buffer.resize(peeked.count + parse.needed);
    if (peeked.count > seen) pauseMs = kFirstPauseMs;
    seen = peeked.count;
    // A full buffer may have more behind it: peek again at once.
    if (filled) continue;
    const auto pauseLeft = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    SleepMilliseconds(static_cast<int>(std::clamp<long long>(pauseLeft, 0, pauseMs)));
    pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
  }
}

}  // namespace quorvex
