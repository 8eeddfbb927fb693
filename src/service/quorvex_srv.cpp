#include "service/quorvex_srv.h"

#include "log/activity_log.h"
#include "platform/log_guard.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "relay/addresses.h"

namespace quorvex {
namespace {

/// How an endpoint reads in the words of a failed start.
std::string EndpointWords(const ListenEndpoint& endpoint) {
  return endpoint.AddressText() + " port " + std::to_string(endpoint.port);
}

/// "rule NAME: " for a named rule; nothing for [Redirection].
std::string RuleWords(const RelayRule& rule) { return rule.Name().empty() ? "" : "rule " + rule.Name() + ": "; }

}  // namespace

std::string ConflictWords(const ListenConflict& conflict) {
  return conflict.first->SectionLabel() + " and " + conflict.second->SectionLabel() + " both listen on " +
         EndpointWords(conflict.where);
}

std::optional<std::string> ListenRefusal(const std::vector<std::shared_ptr<RelayRule>>& rules, std::string& what) {
  for (const auto& rule : rules) {
    for (const std::string& entry : rule->InvalidListenAddresses()) {
      what = RuleWords(*rule) + "ListenAddress entry \"" + entry + "\" is not an address";
      return rule->Line("ERROR: Cannot listen on " + entry + ": not an address");
    }
  }
  const std::vector<ListenConflict> conflicts = FindListenConflicts(rules);
  if (!conflicts.empty()) {
    what = ConflictWords(conflicts.front());
    return "ERROR: Rules overlap: " + what;
  }
  return std::nullopt;
}

void TQuorvexSrv::QuorvexSrvStart(bool& Started) {
  // Failure leaves later lines unwritten; the start goes on regardless.
  CreateNamedGuard(LogGuardName);
  // A person running the relay in a terminal sees what it logs; under a
  // service manager standard error is no terminal and nothing changes.
  EchoLogToStandardError(StandardErrorIsTerminal());

  startedAt_ = std::chrono::system_clock::now();
  startedSteady_ = std::chrono::steady_clock::now();
  const StatusSettings status = ReadStatusSettings(SettingsFilePath());
  // The rules count what they do only where a status port can show it.
  const bool statusServed = (status.Port & 0xFFFF) != 0;
  Rules.clear();
  for (RuleSection& section : ReadRuleSections(SettingsFilePath()).rules) {
    Rules.push_back(
        std::make_shared<RelayRule>(std::move(section.name), std::move(section.settings), statusServed));
  }

  WriteLog("SUCCESS: Quorvex V1.00 started");
  listenersStarted_ = 0;
  // Nothing listens unless everything can: a start half set up would serve
  // some rules and not others without anyone noticing.
  std::string what;
  if (std::optional<std::string> refusal = ListenRefusal(Rules, what)) {
    WriteLog(*refusal);
    StartFailed(what);
    Started = true;
    return;
  }
  for (const auto& rule : Rules) {
    StartRule(rule);
    WriteLog(rule->Line("SUCCESS: Listener UP"));
  }
  if (statusServed) StartStatusPort(status);
  Started = true;
}

bool TQuorvexSrv::StartStatusPort(const StatusSettings& settings) {
  statusServer_ = std::make_shared<StatusServer>(settings, [this] { return Status(); });
  std::string where;
  // Its start-up of the socket layer is matched at the stop, as a listener's.
  ++listenersStarted_;
  if (!statusServer_->Listen(where)) {
    StartFailed("the status port could not be set up on " + where);
    return false;
  }
  if (!StatusServer::Start(statusServer_)) {
    WriteLog("ERROR: Cannot create status port thread");
    StartFailed("the status port could not be set up on " + where);
    return false;
  }
  return true;
}

ServiceStatus TQuorvexSrv::Status() const {
  ServiceStatus status;
  status.version = QUORVEX_VERSION;
  status.startTimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(startedAt_.time_since_epoch()).count();
  status.upSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady_).count();
  status.reloadsSucceeded = ReloadsSucceeded.load();
  status.reloadsFailed = ReloadsFailed.load();
  for (const auto& rule : Rules) {
    RuleStatus shown;
    shown.label = rule->SectionLabel().substr(1, rule->SectionLabel().size() - 2);
    shown.maxSessions = rule->Slots().MaxSessions.load();
    shown.activeSessions = rule->Slots().ActiveSessions.load();
    for (const std::string& entry : ParseRemoteList(rule->Settings().Remotehost)) {
      const std::size_t first = entry.find_first_not_of(' ');
      const std::size_t last = entry.find_last_not_of(' ');
      shown.entries.push_back(first == std::string::npos ? "" : entry.substr(first, last - first + 1));
    }
    if (rule->Activity()) shown.figures = rule->Activity()->Read();
    status.rules.push_back(std::move(shown));
  }
  return status;
}

bool TQuorvexSrv::StartRule(const std::shared_ptr<RelayRule>& rule) {
  for (const ListenEndpoint& endpoint : rule->Endpoints()) {
    // The every-IPv6-address port of ListenIPv6 is an addition: whatever
    // becomes of it, the rule's IPv4 port serves as it would alone.
    std::function<void()> onFailure;
    if (endpoint.required) {
      const std::string words = RuleWords(*rule) + "the listener could not be set up on " + EndpointWords(endpoint);
      onFailure = [words] { StartFailed(words); };
    }
    auto listener = std::make_shared<TListenThread>(rule, endpoint, onFailure);
    if (TListenThread::Start(listener)) {
      rule->Listeners.push_back(listener);
      ++listenersStarted_;
      continue;
    }
    const bool v6 = endpoint.address.family == AddressFamily::IPv6;
    WriteLog(rule->Line(v6 ? "ERROR: Cannot create IPv6 listener thread" : "ERROR: Cannot create listener thread"));
    if (onFailure) {
      onFailure();
      return false;
    }
  }
  return true;
}

void TQuorvexSrv::StartFailed(const std::string& what) {
  // A service that cannot serve what it was set to serve must not look
  // like one that runs: it stops, through the stop handler, with a failure
  // the service manager sees. The error line in the log says what failed.
  WriteStandardError("quorvex: " + what + " (see " + LogFilePath() + "): the service stops with exit code " +
                     std::to_string(ListenerFailedExitCode) + "\n");
  RequestServiceStop(ListenerFailedExitCode);
}

std::int32_t TQuorvexSrv::ActiveSessions() const {
  std::int32_t active = 0;
  for (const auto& rule : Rules) active += rule->Slots().ActiveSessions.load();
  return active;
}

void TQuorvexSrv::QuorvexSrvStop(bool& Stopped) {
  for (const auto& rule : Rules) {
    for (const auto& listener : rule->Listeners) listener->Terminate();
  }
  if (statusServer_) statusServer_->Terminate();
  // Each listener started the socket layer, and Winsock stops only once
  // every start-up has been matched.
  for (int shutdowns = 0; shutdowns < std::max(listenersStarted_, 1); ++shutdowns) SocketLayerShutdown();
  WriteLog("TCP Quorvex V1.00 was stopped");
  // Sessions cut by the shutdown write their closing lines as they unwind;
  // they get a moment for it here, before the host reports the stop or
  // ends the process, either of which may end the process at once.
  for (int waited = 0; ActiveSessions() > 0 && waited < SessionDrainMs; waited += 10) SleepMilliseconds(10);
  Stopped = true;
}

ServiceDefinition TQuorvexSrv::Definition() {
  return {"QuorvexSrv", "TCPQuorvex",
          "Relays TCP connections from admitted clients to the first reachable of a list of backends, for each "
          "forwarding rule of its settings.",
          [this](bool& started) { QuorvexSrvStart(started); }, [this](bool& stopped) { QuorvexSrvStop(stopped); }};
}

}  // namespace quorvex
