#pragma once
// One entry of `Remotehost` as the relay reads it: an address or a host
// name, with a port of its own or none (then `Outport` applies); how a
// session tries it; and which entries failed lately, so that sessions can
// pass over a remote that is down.

#include "platform/sockets.h"
#include "relay/addresses.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

struct SessionSettings;

/// What an entry names.
enum class RemoteEntryKind {
  Address,   ///< an IPv4 or IPv6 address
  Name,      ///< a host name, looked up only with ResolveNames=1
  Unusable,  ///< neither: every attempt at it fails
};

/// Why an entry is unusable.
enum class RemoteEntryFault {
  None,
  NotAnAddress,         ///< not an address, nor a name
  BadPort,              ///< the text after the last ":" is not a decimal number in 1..65535
  BracketsWithoutPort,  ///< "[::1]": brackets go with a port
  NotIPv6InBrackets,    ///< brackets around something other than an IPv6 address
  LeadingZero,          ///< an IPv4 address but for a part that octal reads otherwise ("010")
};

/// One `Remotehost` entry, read. Blanks (spaces) around the whole entry are
/// passed over, as the dotted conversion does; none may stand inside.
struct RemoteEntry {
  RemoteEntryKind kind = RemoteEntryKind::Unusable;
  RemoteEntryFault fault = RemoteEntryFault::NotAnAddress;
  IpAddress address;                  ///< for an Address
  std::string_view host;              ///< the address or name as written, without brackets or port
  std::optional<std::uint16_t> port;  ///< the entry's own; none: Outport's low 16 bits
  bool bareIPv6 = false;              ///< an IPv6 address without brackets (and so without a port)
};

/// Reads an entry. Forms: an IPv4 address in any form ParseDottedIPv4
/// takes (exactly those, so every entry that works without a port works as
/// it does), optionally followed by ":port"; an IPv6 address, bare or as
/// "[address]:port"; a host name (letters, digits, "-", "_" and ".",
/// starting with a letter or digit, with at least one letter, at most 253
/// characters), optionally followed by ":port". `host` views `entry`.
RemoteEntry ParseRemoteEntry(std::string_view entry);

/// How the established line names the remote: the entry as written, with
/// ":" and the whole configured `Outport` after it when the entry has no
/// port of its own; a bare IPv6 address in brackets first, so that its port
/// reads apart from it ("[::1]:1801").
std::string RemoteLineName(std::string_view entry, const RemoteEntry& parsed, std::int32_t outport);

/// How one attempt at an entry went.
enum class AttemptOutcome {
  Connected,
  Failed,      ///< the entry's attempt failed: its line is due
  NoSocket,    ///< failed too, for want of a socket or a lookup's thread: the relay's trouble, not the remote's
  Stopped,     ///< the stop came first: no line, no further entry
  ClientGone,  ///< the client reset or failed meanwhile: no line, no further entry
};

/// What a session's walk tries the entries with. `socket` is used while
/// `socketUnused` (an IPv4 socket no connect has been tried on: one that
/// failed cannot connect again) and the address is IPv4; otherwise it is
/// replaced by a fresh one of the address's family. `client` is watched
/// during every connect.
struct RemoteAttempt {
  OwnedSocket socket;
  bool socketUnused = false;
  SocketHandle client = InvalidSocket;
};

/// Tries one entry: its address, or each address of its name in the
/// resolver's order, all within the one connect bound of the settings; a
/// name only with ResolveNames=1. On success `attempt.socket` is the
/// connected one.
AttemptOutcome ConnectToEntry(RemoteAttempt& attempt, const RemoteEntry& entry, const SessionSettings& settings);

/// Which entries failed lately, shared by every session of one listener
/// start so that a remote that is down costs one session its connect bound,
/// not every session. An atomic time per entry, by its place in the list:
/// no lock on a session's way.
class RemoteDownTable {
public:
  /// An entry that failed is passed over for `downSeconds` (> 0) after.
  explicit RemoteDownTable(std::int32_t downSeconds);

  /// The entries (bit i for entry i of `count`) that a session starting now
  /// passes over: those that failed within the time and have not succeeded
  /// since; none when that would be all of them.
  std::uint32_t PassedOverNow(std::size_t count) const;

  void MarkFailed(std::size_t index);
  void MarkReached(std::size_t index);

  /// Gives entry `index` what `from` remembers of its entry `fromIndex`:
  /// a reload keeps the memory of an entry that stays listed.
  void TakeOver(std::size_t index, const RemoteDownTable& from, std::size_t fromIndex);

private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  const std::int64_t downMs_;
  std::array<std::atomic<std::int64_t>, MaxRemoteEntries> failedAtMs_;
};

}  // namespace quorvex
