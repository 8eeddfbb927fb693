#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvex {

class RemoteDownTable;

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
};

/// What one session needs of the settings.
struct SessionSettings {
  std::int32_t Outport = 1801;
  std::string Remotehost;
  int remoteConnectTimeoutMs = RemoteConnectTimeoutMs;
  std::int32_t IdleSeconds = 0;  ///< as in RelaySettings
  std::int32_t HalfClosedSeconds = 60;  ///< as in RelaySettings

  std::int32_t ResolveNames = 0;
  /// The listener's table of entries that failed lately; none: every entry
  /// is tried by every session.
  std::shared_ptr<RemoteDownTable> remoteDown{};
};

}  // namespace quorvex
