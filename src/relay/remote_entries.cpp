#include "relay/remote_entries.h"

#include "platform/resolver.h"
#include "relay/relay_settings.h"

#include <algorithm>
#include <chrono>

namespace quorvex {
namespace {

std::string_view WithoutBlanksAround(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

/// Decimal digits only (leading zeros allowed, as in the numeric keys),
/// 1..65535.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

/// A host name as resolvers take them. At least one letter: a text of
/// digits and dots that is no address ("127.0.0.256") is a mistake, not a
/// name, and is never handed to a resolver that would send it to DNS.
bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  bool letter = false;
  for (char c : text) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!alpha && !digit && c != '-' && c != '_' && c != '.') return false;
    letter |= alpha;
  }
  const char first = text.front();
  return letter && first != '-' && first != '_' && first != '.';
}

RemoteEntry Unusable(RemoteEntryFault fault, std::string_view host) {
  RemoteEntry entry;
  entry.fault = fault;
  entry.host = host;
  return entry;
}

/// An entry whose `host` is neither an address nor a name; told apart
/// where a leading zero alone keeps it from being an IPv4 address.
RemoteEntry NotAnAddressOrName(std::string_view host, std::string_view text) {
  if (LeadingZeroPart(host)) return Unusable(RemoteEntryFault::LeadingZero, host);
  return Unusable(RemoteEntryFault::NotAnAddress, text);
}

RemoteEntry AddressEntry(const IpAddress& address, std::string_view host, std::optional<std::uint16_t> port) {
  RemoteEntry entry;
  entry.kind = RemoteEntryKind::Address;
  entry.fault = RemoteEntryFault::None;
  entry.address = address;
  entry.host = host;
  entry.port = port;
  return entry;
}

/// "[address]" with or without ":port" after it.
RemoteEntry ParseBracketed(std::string_view text) {
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return Unusable(RemoteEntryFault::NotAnAddress, text);
  const std::string_view inside = text.substr(1, close - 1);
  const std::optional<IpAddress> address = ParseIPv6(inside);
  if (!address) return Unusable(RemoteEntryFault::NotIPv6InBrackets, inside);
  const std::string_view after = text.substr(close + 1);
  if (after.empty()) return Unusable(RemoteEntryFault::BracketsWithoutPort, inside);
  if (after.front() != ':') return Unusable(RemoteEntryFault::NotAnAddress, text);
  const std::optional<std::uint16_t> port = ParsePort(after.substr(1));
  if (!port) return Unusable(RemoteEntryFault::BadPort, inside);
  return AddressEntry(*address, inside, port);
}

/// "host:port", the host an IPv4 address or a name.
RemoteEntry ParseWithPort(std::string_view text, std::size_t colon) {
  const std::string_view host = text.substr(0, colon);
  std::optional<std::uint32_t> v4;
  if (host.find(' ') == std::string_view::npos) v4 = ParseDottedIPv4(host);
  if (!v4 && !IsHostName(host)) return NotAnAddressOrName(host, text);
  const std::optional<std::uint16_t> port = ParsePort(text.substr(colon + 1));
  if (!port) return Unusable(RemoteEntryFault::BadPort, host);
  if (v4) return AddressEntry(IpAddress::FromIPv4(*v4), host, port);
  RemoteEntry entry;
  entry.kind = RemoteEntryKind::Name;
  entry.fault = RemoteEntryFault::None;
  entry.host = host;
  entry.port = port;
  return entry;
}

std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// One address on a socket fit for it: the unused IPv4 one, or a fresh one.
AttemptOutcome ConnectToAddress(RemoteAttempt& attempt, const IpAddress& address, std::uint16_t port,
                                int timeoutMs) {
  if (!attempt.socketUnused || address.family != AddressFamily::IPv4) {
    attempt.socket.Close();
    attempt.socket = OwnedSocket(OpenTcpSocket(address.family, SocketMode::NonBlocking));
  }
  attempt.socketUnused = false;
  if (!attempt.socket.Valid()) return AttemptOutcome::NoSocket;
  switch (ConnectWatching(attempt.socket.Get(), address, port, timeoutMs, attempt.client)) {
    case ConnectOutcome::Connected: return AttemptOutcome::Connected;
    case ConnectOutcome::WatchedFailed: return AttemptOutcome::ClientGone;
    case ConnectOutcome::Failed: break;
  }
  return AttemptOutcome::Failed;
}

/// Each address of the name in the resolver's order, until one connects or
/// the entry's bound, which the lookup counts towards, has passed. Each
/// address may take an even share of what is left, so that one that never
/// answers does not leave nothing for the next.
AttemptOutcome ConnectToName(RemoteAttempt& attempt, std::string_view name, std::uint16_t port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  NameLookup lookup = LookUpName(std::string(name), timeoutMs);
  if (lookup.status == LookupStatus::Stopped) return AttemptOutcome::Stopped;
  // No thread for the lookup is the relay's want, as no socket is.
  if (lookup.status == LookupStatus::Failed) return AttemptOutcome::NoSocket;
  if (lookup.status != LookupStatus::Found) return AttemptOutcome::Failed;
  bool anySocket = false;
  const std::size_t count = lookup.addresses.size();
  for (std::size_t i = 0; i < count; ++i) {
    // The stop may come between two addresses: none is tried after it.
    if (NameLookupsStopped()) return AttemptOutcome::Stopped;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    const auto share = static_cast<int>(left / static_cast<std::int64_t>(count - i));
    AttemptOutcome tried = ConnectToAddress(attempt, lookup.addresses[i], port, std::max(share, 1));
    if (tried == AttemptOutcome::Connected || tried == AttemptOutcome::ClientGone) return tried;
    anySocket |= tried != AttemptOutcome::NoSocket;
  }
  return anySocket ? AttemptOutcome::Failed : AttemptOutcome::NoSocket;
}

}  // namespace

RemoteEntry ParseRemoteEntry(std::string_view entry) {
  // Every entry the plain dotted conversion takes means what it means there.
  if (std::optional<std::uint32_t> v4 = ParseDottedIPv4(entry))
    return AddressEntry(IpAddress::FromIPv4(*v4), WithoutBlanksAround(entry), std::nullopt);
  const std::string_view text = WithoutBlanksAround(entry);
  if (std::optional<IpAddress> v6 = ParseIPv6(text)) {
    RemoteEntry bare = AddressEntry(*v6, text, std::nullopt);
    bare.bareIPv6 = true;
    return bare;
  }
  if (!text.empty() && text.front() == '[') return ParseBracketed(text);
  // One colon: a port after an IPv4 address or a name. More than one, and
  // not an IPv6 address: a mistake.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) return Unusable(RemoteEntryFault::NotAnAddress, text);
    return ParseWithPort(text, colon);
  }
  if (!IsHostName(text)) return NotAnAddressOrName(text, text);
  RemoteEntry name;
  name.kind = RemoteEntryKind::Name;
  name.fault = RemoteEntryFault::None;
  name.host = text;
  return name;
}

std::string RemoteLineName(std::string_view entry, const RemoteEntry& parsed, std::int32_t outport) {
  if (parsed.port) return std::string(entry);
  const std::string port = ":" + std::to_string(outport);
  if (!parsed.bareIPv6) return std::string(entry) + port;
  // The blanks around stay where they were written, outside the brackets.
  const auto at = static_cast<std::size_t>(parsed.host.data() - entry.data());
  return std::string(entry.substr(0, at)) + "[" + std::string(parsed.host) + "]" +
         std::string(entry.substr(at + parsed.host.size())) + port;
}

AttemptOutcome ConnectToEntry(RemoteAttempt& attempt, const RemoteEntry& entry, const SessionSettings& settings) {
  const auto port = entry.port ? *entry.port : static_cast<std::uint16_t>(settings.Outport & 0xFFFF);
  switch (entry.kind) {
    case RemoteEntryKind::Address:
      return ConnectToAddress(attempt, entry.address, port, settings.remoteConnectTimeoutMs);
    case RemoteEntryKind::Name:
      if (settings.ResolveNames != 1) return AttemptOutcome::Failed;
      return ConnectToName(attempt, entry.host, port, settings.remoteConnectTimeoutMs);
    case RemoteEntryKind::Unusable:
      break;
  }
  return AttemptOutcome::Failed;
}

RemoteDownTable::RemoteDownTable(std::int32_t downSeconds) : downMs_(std::int64_t{downSeconds} * 1000) {
  for (std::atomic<std::int64_t>& failedAt : failedAtMs_) failedAt.store(kNever, std::memory_order_relaxed);
}

std::uint32_t RemoteDownTable::PassedOverNow(std::size_t count) const {
  const std::int64_t now = SteadyMilliseconds();
  std::uint32_t all = 0;
  std::uint32_t passedOver = 0;
  for (std::size_t i = 0; i < count && i < MaxRemoteEntries; ++i) {
    all |= 1u << i;
    const std::int64_t failedAt = failedAtMs_[i].load(std::memory_order_relaxed);
    if (failedAt != kNever && now - failedAt < downMs_) passedOver |= 1u << i;
  }
  // With every entry down, a session tries them all, as it would without
  // the table: one of them may be back.
  return passedOver == all ? 0 : passedOver;
}

void RemoteDownTable::MarkFailed(std::size_t index) {
  if (index < MaxRemoteEntries) failedAtMs_[index].store(SteadyMilliseconds(), std::memory_order_relaxed);
}

void RemoteDownTable::MarkReached(std::size_t index) {
  // Read first: the entry that serves is marked by every session, and a
  // write each time would make its cache line travel between them.
  if (index < MaxRemoteEntries && failedAtMs_[index].load(std::memory_order_relaxed) != kNever)
    failedAtMs_[index].store(kNever, std::memory_order_relaxed);
}

void RemoteDownTable::TakeOver(std::size_t index, const RemoteDownTable& from, std::size_t fromIndex) {
  if (index < MaxRemoteEntries && fromIndex < MaxRemoteEntries)
    failedAtMs_[index].store(from.failedAtMs_[fromIndex].load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace quorvex
