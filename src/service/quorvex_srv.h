#pragma once

#include "platform/service_host.h"
#include "relay/listen_thread.h"
#include "relay/relay_rule.h"
#include "service/settings.h"
#include "service/status_server.h"

#include <atomic>
#include <chrono>
#include <mutex>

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
/// sessions, and the start, stop and reload handlers the host calls, all on
/// the host's one thread.
class TQuorvexSrv {
public:
  /// A rule as it serves now: its latest snapshot and its listeners, one
  /// per endpoint that got a thread.
  struct ServedRule {
    std::shared_ptr<RelayRule> rule;
    std::vector<std::shared_ptr<TListenThread>> listeners;
  };
  /// The rules of the latest start or reload, in the order their sections
  /// stand.
  std::vector<ServedRule> Rules;

  /// Prepares the log, reads the settings and starts every rule's listeners.
  void QuorvexSrvStart(bool& Started);

  /// Stops the listeners and shuts the socket layer down, then gives the
  /// sessions up to SessionDrainMs to write their closing lines.
  void QuorvexSrvStop(bool& Stopped);

  /// Reads the settings anew and serves them, or, when any of their rules
  /// cannot listen, goes on serving the old ones; one line says which.
  /// Endpoints that stay keep their listening sockets, live sessions keep
  /// the snapshot they started with (see docs/design.md).
  void QuorvexSrvReload();

  /// Registration and handlers of this service for the host.
  ServiceDefinition Definition();

  /// Live sessions over every rule, those of rules a reload removed too.
  std::int32_t ActiveSessions() const;

  /// The figures the status port shows, as of now.
  ServiceStatus Status() const;

  /// Reloads of the settings since the start, by outcome.
  std::atomic<std::uint64_t> ReloadsSucceeded{0};
  std::atomic<std::uint64_t> ReloadsFailed{0};

private:
  /// Starts the accepting thread of each listener ListenRule set up; false,
  /// the stop asked for, when a required one gets no thread.
  bool StartRule(ServedRule& served);
  /// Sets up every endpoint of `served` (bound and listening) on the
  /// calling thread; false, its line logged and the stop asked for, when a
  /// required one cannot be had.
  bool ListenRule(ServedRule& served);
  /// The snapshots of Rules, in their order.
  std::vector<std::shared_ptr<RelayRule>> Snapshots() const;
  /// A service that cannot serve what its settings ask stops with a
  /// failure; `what` is its line on standard error, the log's line having
  /// said why.
  static void StartFailed(const std::string& what);

  /// Sets up the status port; false, the stop asked for, when it cannot listen.
  bool ListenStatusPort(const StatusSettings& settings);

  int listenersStarted_ = 0;  ///< socket-layer start-ups that the stop matches
  /// The slots of rules a reload removed while sessions of theirs ran: the
  /// stop waits for those sessions' lines as for the others'.
  std::vector<std::shared_ptr<SessionSlots>> retiredSlots_;
  std::shared_ptr<StatusServer> statusServer_;  ///< none without a status port
  std::chrono::system_clock::time_point startedAt_;
  std::chrono::steady_clock::time_point startedSteady_;
  /// Whether the rules count what they do: a status port is served. Fixed
  /// at the start, as the status port is: a reload keeps both.
  bool statusServed_ = false;
  /// Held by the status port's thread while it reads Rules, and by a
  /// reload while it replaces them; the host's thread alone changes them.
  mutable std::mutex rulesMutex_;
};

/// How a reload changes the rules, in the words of its line: "added ...;
/// changed ... (keys); removed ...; kept ...", each part only when it
/// names a rule.
std::string ReloadSummary(const std::vector<std::shared_ptr<RelayRule>>& before,
                          const std::vector<std::shared_ptr<RelayRule>>& after);

/// How a conflict reads: "[Redirection:a] and [Redirection:b] both listen
/// on 127.0.0.2 port 8080".
std::string ConflictWords(const ListenConflict& conflict);

/// Why the rules cannot all listen, as the log's error line says it: a
/// ListenAddress entry that is no address, or two endpoints that overlap;
/// none when they can. `what` gets the standard-error line's words.
std::optional<std::string> ListenRefusal(const std::vector<std::shared_ptr<RelayRule>>& rules, std::string& what);

}  // namespace quorvex
