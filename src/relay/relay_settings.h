#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvex {

class RelayRule;
class RemoteDownTable;
class RuleActivity;

/// A remote that never answers fails its attempt after this long, so the
/// next entry is tried in bounded time.
inline constexpr int RemoteConnectTimeoutMs = 10000;

/// The settings of the "Redirection" section of quorvex.ini, with the
/// connect bound, which is not read from it.
struct RelaySettings {
  std::int32_t Inport = 8080;
  std::int32_t Outport = 1801;
  std::string Remotehost = "quorvex-remote";  ///< a name, not an address: never reached unless ResolveNames=1 finds it
  std::string Knownhosts = "127.0.0.1";
  std::int32_t MaxSessions = 1;
  int remoteConnectTimeoutMs = RemoteConnectTimeoutMs;

  // The remote list's own keys; absent, each gives the relay as it is
  // without it.
  std::int32_t ResolveNames = 0;       ///< 1: entries that are names are looked up at each attempt
  std::int32_t RemoteDownSeconds = 0;  ///< > 0: an entry that failed is passed over for so long
  // Clients beyond the exact list: each absent key leaves the relay as the
  // five above make it.
  std::string Knownnets;        ///< admitted networks of either family; none by default
  std::int32_t ListenIPv6 = 0;  ///< 1: IPv6 clients too, on a socket of their own
  std::int32_t IdleSeconds = 0; ///< a session with no byte moved for this long ends; 0 or less: never
  std::int32_t HalfClosedSeconds = 60; ///< the same once one side has ended; 0 or less: never
  /// The local addresses to listen on, separated by commas or blanks; empty:
  /// every IPv4 address (and every IPv6 one with ListenIPv6=1).
  std::string ListenAddress;
  /// 1: the closing line of each session tells what it did (its client's
  /// port, the remote, the time, the bytes each way and what ended it).
  std::int32_t LogSessionDetails = 0;
  /// 1 or 2: each remote connected to is first sent a PROXY header of that
  /// version naming the client; absent, 0 or anything else: nothing.
  std::int32_t SendProxy = 0;
  /// Networks (the Knownnets forms) whose connections begin with a PROXY
  /// header naming the client they speak for; empty: none, every
  /// connection is its own client.
  std::string AcceptProxyFrom;

  bool operator==(const RelaySettings&) const = default;
};

/// What one session needs of the settings.
struct SessionSettings {
  std::int32_t Outport = 1801;
  std::string Remotehost;
  int remoteConnectTimeoutMs = RemoteConnectTimeoutMs;
  std::int32_t IdleSeconds = 0;  ///< as in RelaySettings
  std::int32_t HalfClosedSeconds = 60;  ///< as in RelaySettings

  std::int32_t ResolveNames = 0;
  std::int32_t SendProxy = 0;  ///< as in RelaySettings
  /// The listener's table of entries that failed lately; none: every entry
  /// is tried by every session.
  std::shared_ptr<RemoteDownTable> remoteDown{};
  /// What follows every line the session logs: its rule's " (rule NAME)",
  /// or nothing for [Redirection].
  std::string logSuffix{};
  /// Where the session's rule counts what its sessions do; none when
  /// nothing reads it. The rule, which the session holds, outlives it.
  RuleActivity* activity = nullptr;
  /// LogSessionDetails=1: the closing line tells what the session did.
  bool logDetails = false;
  /// The rule these settings belong to; none for settings made without a
  /// rule. A session holds its settings through a pointer that owns the
  /// rule, so that the rule, and the slot the session gives back, outlive a
  /// reload that removes it.
  const RelayRule* rule = nullptr;
};

}  // namespace quorvex
