#pragma once

#include "platform/service_host.h"
#include "relay/listen_thread.h"
#include "relay/relay_rule.h"
#include "service/settings.h"
#include "service/status_server.h"

#include <atomic>
#include <chrono>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvex {

/// The exit code of a service whose listener could not be set up: the
/// process's on POSIX, the service-specific one on Win32.
inline constexpr int ListenerFailedExitCode = 1;

/// How long the stop lets sessions cut by it write their closing lines.
inline constexpr int SessionDrainMs = 1000;

/// The service object: the forwarding rules with their listeners and
/// sessions, and the start and stop handlers the host calls.
class TQuorvexSrv {
public:
  /// The rules of the latest start, in the order their sections stand.
  std::vector<std::shared_ptr<RelayRule>> Rules;

  /// Prepares the log, reads the settings and starts every rule's listeners.
  void QuorvexSrvStart(bool& Started);

  /// Stops the listeners and shuts the socket layer down, then gives the
  /// sessions up to SessionDrainMs to write their closing lines.
  void QuorvexSrvStop(bool& Stopped);

  /// Registration and handlers of this service for the host.
  ServiceDefinition Definition();

  /// Live sessions over every rule.
  std::int32_t ActiveSessions() const;

  /// The figures the status port shows, as of now.
  ServiceStatus Status() const;

  /// Reloads of the settings since the start, by outcome.
  std::atomic<std::uint64_t> ReloadsSucceeded{0};
  std::atomic<std::uint64_t> ReloadsFailed{0};

private:
  /// Starts a thread for each endpoint of `rule`; false when a required
  /// one could not be had.
  bool StartRule(const std::shared_ptr<RelayRule>& rule);
  /// A service that cannot serve what its settings ask stops with a
  /// failure; `what` is its line on standard error, the log's line having
  /// said why.
  static void StartFailed(const std::string& what);

  /// Sets up and starts the status port; false when it cannot listen.
  bool StartStatusPort(const StatusSettings& settings);

  int listenersStarted_ = 0;  ///< socket-layer start-ups that the stop matches
  std::shared_ptr<StatusServer> statusServer_;  ///< none without a status port
  std::chrono::system_clock::time_point startedAt_;
  std::chrono::steady_clock::time_point startedSteady_;
};

/// How a conflict reads: "[Redirection:a] and [Redirection:b] both listen
/// on 127.0.0.2 port 8080".
std::string ConflictWords(const ListenConflict& conflict);

/// Why the rules cannot all listen, as the log's error line says it: a
/// ListenAddress entry that is no address, or two endpoints that overlap;
/// none when they can. `what` gets the standard-error line's words.
std::optional<std::string> ListenRefusal(const std::vector<std::shared_ptr<RelayRule>>& rules, std::string& what);

}  // namespace quorvex
