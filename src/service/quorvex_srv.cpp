#include "service/quorvex_srv.h"

#include "log/activity_log.h"
#include "platform/log_guard.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "relay/addresses.h"

#include <algorithm>
#include <string_view>

namespace quorvex {
namespace {

/// How an endpoint reads in the words of a failed start.
std::string EndpointWords(const ListenEndpoint& endpoint) {
  return endpoint.AddressText() + " port " + std::to_string(endpoint.port);
}

/// "rule NAME: " for a named rule; nothing for [Redirection].
std::string RuleWords(const RelayRule& rule) { return rule.Name().empty() ? "" : "rule " + rule.Name() + ": "; }

/// How a reload's lines name a rule: "rule NAME", or "[Redirection]".
std::string RuleCalled(const RelayRule& rule) { return rule.Name().empty() ? "[Redirection]" : "rule " + rule.Name(); }

/// Rule names are one name in any case, as the settings reader takes them.
bool SameRuleName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

/// The keys whose values differ, in the order the settings are read.
std::string ChangedKeys(const RelaySettings& a, const RelaySettings& b) {
  std::string changed;
  for (const SettingKey& key : SettingKeys) {
    const bool differs = key.number ? a.*key.number != b.*key.number : a.*key.text != b.*key.text;
    if (differs) changed += (changed.empty() ? "" : ", ") + std::string(key.name);
  }
  return changed;
}

/// A list of words joined by ", ".
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

}  // namespace

std::string ConflictWords(const ListenConflict& conflict) {
  return conflict.first->SectionLabel() + " and " + conflict.second->SectionLabel() + " both listen on " +
         EndpointWords(conflict.where);
}

std::string ReloadSummary(const std::vector<std::shared_ptr<RelayRule>>& before,
                          const std::vector<std::shared_ptr<RelayRule>>& after) {
  auto label = [](const RelayRule& rule) { return rule.Name().empty() ? std::string("[Redirection]") : rule.Name(); };
  auto find = [](const std::vector<std::shared_ptr<RelayRule>>& rules, const RelayRule& rule) -> const RelayRule* {
    for (const auto& other : rules) {
      if (SameRuleName(other->Name(), rule.Name())) return other.get();
    }
    return nullptr;
  };
  std::vector<std::string> added, changed, removed, kept;
  for (const auto& rule : after) {
    const RelayRule* was = find(before, *rule);
    if (was == nullptr) {
      added.push_back(label(*rule));
    } else if (was->Settings() == rule->Settings()) {
      kept.push_back(label(*rule));
    } else {
      const std::string keys = ChangedKeys(was->Settings(), rule->Settings());
      changed.push_back(label(*rule) + (keys.empty() ? "" : " (" + keys + ")"));
    }
  }
  for (const auto& rule : before) {
    if (find(after, *rule) == nullptr) removed.push_back(label(*rule));
  }
  std::vector<std::string> parts;
  if (!added.empty()) parts.push_back("added " + Joined(added));
  if (!changed.empty()) parts.push_back("changed " + Joined(changed));
  if (!removed.empty()) parts.push_back("removed " + Joined(removed));
  if (!kept.empty()) parts.push_back("kept " + Joined(kept));
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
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
  statusServed_ = (status.Port & 0xFFFF) != 0;
  Rules.clear();
  retiredSlots_.clear();
  for (RuleSection& section : ReadRuleSections(SettingsFilePath()).rules) {
    Rules.push_back(
        {std::make_shared<RelayRule>(std::move(section.name), std::move(section.settings), statusServed_), {}});
  }

  WriteLog("SUCCESS: Quorvex V1.00 started");
  listenersStarted_ = 0;
  // Nothing listens unless everything can: a start half set up would serve
  // some rules and not others without anyone noticing.
  std::string what;
  if (std::optional<std::string> refusal = ListenRefusal(Snapshots(), what)) {
    WriteLog(*refusal);
    StartFailed(what);
    return;
  }
  // Every port listens before any client is served, and the service says
  // it is up, to the log and to its manager, only then: a start that
  // cannot listen everywhere is a failed start, not a service that stops
  // a moment after it said it runs.
  for (ServedRule& served : Rules) {
    if (!ListenRule(served)) return;
  }
  if (statusServed_ && !ListenStatusPort(status)) return;
  for (ServedRule& served : Rules) {
    if (!StartRule(served)) return;
    WriteLog(served.rule->Line("SUCCESS: Listener UP"));
  }
  if (statusServer_ && !StatusServer::Start(statusServer_)) {
    WriteLog("ERROR: Cannot create status port thread");
    StartFailed("the status port's thread could not be created");
    return;
  }
  Started = true;
}

std::vector<std::shared_ptr<RelayRule>> TQuorvexSrv::Snapshots() const {
  std::vector<std::shared_ptr<RelayRule>> rules;
  for (const ServedRule& served : Rules) rules.push_back(served.rule);
  return rules;
}

bool TQuorvexSrv::ListenStatusPort(const StatusSettings& settings) {
  statusServer_ = std::make_shared<StatusServer>(settings, [this] { return Status(); });
  std::string where;
  // Its start-up of the socket layer is matched at the stop, as a listener's.
  ++listenersStarted_;
  if (statusServer_->Listen(where)) return true;
  StartFailed("the status port could not be set up on " + where);
  return false;
}

ServiceStatus TQuorvexSrv::Status() const {
  ServiceStatus status;
  status.version = QUORVEX_VERSION;
  status.startTimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(startedAt_.time_since_epoch()).count();
  status.upSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady_).count();
  status.reloadsSucceeded = ReloadsSucceeded.load();
  status.reloadsFailed = ReloadsFailed.load();
  std::lock_guard lock(rulesMutex_);
  for (const ServedRule& served : Rules) {
    const std::shared_ptr<RelayRule>& rule = served.rule;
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

bool TQuorvexSrv::ListenRule(ServedRule& served) {
  const std::shared_ptr<RelayRule>& rule = served.rule;
  for (const ListenEndpoint& endpoint : rule->Endpoints()) {
    auto listener = std::make_shared<TListenThread>(rule, endpoint);
    // Each set-up starts the socket layer, which the stop matches.
    ++listenersStarted_;
    if (std::optional<ListenFailure> failure = listener->Listen()) {
      WriteLog(rule->Line(failure->line));
      // The every-IPv6-address port of ListenIPv6 is an addition: whatever
      // becomes of it, the rule's IPv4 port serves as it would alone.
      if (!endpoint.required) continue;
      StartFailed(RuleWords(*rule) + "the listener could not be set up on " + EndpointWords(endpoint) + ": " +
                  failure->reason);
      return false;
    }
    served.listeners.push_back(std::move(listener));
  }
  return true;
}

bool TQuorvexSrv::StartRule(ServedRule& served) {
  const std::shared_ptr<RelayRule>& rule = served.rule;
  for (const std::shared_ptr<TListenThread>& listener : served.listeners) {
    if (TListenThread::Start(listener)) continue;
    const ListenEndpoint& endpoint = listener->Endpoint();
    const bool v6 = endpoint.address.family == AddressFamily::IPv6;
    WriteLog(rule->Line(v6 ? "ERROR: Cannot create IPv6 listener thread" : "ERROR: Cannot create listener thread"));
    if (!endpoint.required) continue;
    StartFailed(RuleWords(*rule) + "the listener could not be set up on " + EndpointWords(endpoint) +
                ": no thread could be created for it");
    return false;
  }
  return true;
}

void TQuorvexSrv::StartFailed(const std::string& what) {
  // A service that cannot serve what it was set to serve must not look
  // like one that runs: it stops, through the stop handler, with a failure
  // the service manager sees. The error line in the log says what failed.
  ReportFailedStart("quorvex: " + what + " (see " + LogFilePath() + "): the service stops with exit code " +
                    std::to_string(ListenerFailedExitCode) + "\n");
  RequestServiceStop(ListenerFailedExitCode);
}

std::int32_t TQuorvexSrv::ActiveSessions() const {
  std::int32_t active = 0;
  for (const ServedRule& served : Rules) active += served.rule->Slots().ActiveSessions.load();
  for (const auto& slots : retiredSlots_) active += slots->ActiveSessions.load();
  return active;
}

void TQuorvexSrv::QuorvexSrvReload() {
  std::vector<std::shared_ptr<RelayRule>> next;
  for (RuleSection& section : ReadRuleSections(SettingsFilePath()).rules)
    next.push_back(std::make_shared<RelayRule>(std::move(section.name), std::move(section.settings), statusServed_));
  const std::string refused = "ERROR: Settings not reloaded: ";
  std::string what;
  if (ListenRefusal(next, what)) {
    ++ReloadsFailed;
    WriteLog(refused + what);
    return;
  }
  // Nothing the old rules serve with changes before every new port is up:
  // a carried-over slot count is only shared here, its limit set below.
  for (const auto& rule : next) {
    for (const ServedRule& was : Rules) {
      if (SameRuleName(was.rule->Name(), rule->Name())) rule->CarryOver(*was.rule);
    }
  }
  // An endpoint that stays keeps its listener, whichever rule it now
  // serves, so that no client connecting meanwhile finds the port shut.
  std::vector<std::shared_ptr<TListenThread>> old;
  for (const ServedRule& was : Rules) old.insert(old.end(), was.listeners.begin(), was.listeners.end());
  std::vector<bool> kept(old.size(), false);
  std::vector<ServedRule> served;
  std::vector<std::shared_ptr<TListenThread>> fresh;
  for (const auto& rule : next) {
    ServedRule entry{rule, {}};
    for (const ListenEndpoint& endpoint : rule->Endpoints()) {
      std::size_t at = 0;
      while (at < old.size() && (kept[at] || old[at]->Finished() || old[at]->Endpoint() != endpoint)) ++at;
      if (at < old.size()) {
        kept[at] = true;
        entry.listeners.push_back(old[at]);
        continue;
      }
      auto listener = std::make_shared<TListenThread>(rule, endpoint);
      ++listenersStarted_;
      if (std::optional<ListenFailure> failure = listener->Listen()) {
        // The every-IPv6-address port of ListenIPv6 is an addition, as at
        // the start: its failure leaves the rest to serve.
        if (!endpoint.required) {
          WriteLog(rule->Line(failure->line));
          continue;
        }
        const std::string& reason = failure->reason;
        // The ports set up so far close as their listeners go.
        ++ReloadsFailed;
        WriteLog(refused + RuleCalled(*rule) + " cannot listen on " + EndpointWords(endpoint) + ": " + reason);
        return;
      }
      entry.listeners.push_back(listener);
      fresh.push_back(listener);
    }
    served.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (TListenThread::Start(fresh[i])) continue;
    for (std::size_t started = 0; started < i; ++started) fresh[started]->LetGo();
    const ListenEndpoint& endpoint = fresh[i]->Endpoint();
    ++ReloadsFailed;
    WriteLog(refused + RuleCalled(*fresh[i]->Rule()) + ": no listener thread for " + EndpointWords(endpoint));
    return;
  }

  // From here on the new rules serve.
  for (const ServedRule& entry : served) {
    entry.rule->ApplyLimit();
    for (const auto& listener : entry.listeners) listener->SwitchRule(entry.rule);
  }
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (!kept[i]) old[i]->LetGo();
  }
  std::erase_if(retiredSlots_, [](const auto& slots) { return slots->ActiveSessions.load() == 0; });
  for (const ServedRule& was : Rules) {
    const bool stays = std::any_of(next.begin(), next.end(), [&](const auto& rule) {
      return SameRuleName(rule->Name(), was.rule->Name());
    });
    if (!stays && was.rule->Slots().ActiveSessions.load() > 0) retiredSlots_.push_back(was.rule->SharedSlots());
  }
  const std::string summary = ReloadSummary(Snapshots(), next);
  {
    std::lock_guard lock(rulesMutex_);
    Rules = std::move(served);
  }
  ++ReloadsSucceeded;
  WriteLog("SUCCESS: Settings reloaded: " + summary);
}

void TQuorvexSrv::QuorvexSrvStop(bool& Stopped) {
  for (const ServedRule& served : Rules) {
    for (const auto& listener : served.listeners) listener->Terminate();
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
          [this](bool& started) { QuorvexSrvStart(started); }, [this](bool& stopped) { QuorvexSrvStop(stopped); },
          [this] { QuorvexSrvReload(); }};
}

}  // namespace quorvex
