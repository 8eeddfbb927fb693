#include "relay/relay_rule.h"

#include "log/activity_log.h"
#include "relay/addresses.h"
#include "relay/remote_entries.h"

#include <algorithm>

namespace quorvex {

std::string ListenEndpoint::AddressText() const {
  if (Any()) return address.family == AddressFamily::IPv6 ? "::" : "0.0.0.0";
  return FormatIpAddress(address);
}

bool Overlap(const ListenEndpoint& a, const ListenEndpoint& b) {
  if (a.port == 0 || a.port != b.port || a.address.family != b.address.family) return false;
  return a.Any() || b.Any() || a.address == b.address;
}

bool operator==(const ListenEndpoint& a, const ListenEndpoint& b) {
  return a.address == b.address && a.port == b.port && a.required == b.required;
}

std::vector<ListenConflict> FindListenConflicts(const std::vector<std::shared_ptr<RelayRule>>& rules) {
  std::vector<ListenConflict> conflicts;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (std::size_t j = i; j < rules.size(); ++j) {
      const auto& first = rules[i]->Endpoints();
      const auto& second = rules[j]->Endpoints();
      for (std::size_t a = 0; a < first.size(); ++a) {
        for (std::size_t b = i == j ? a + 1 : 0; b < second.size(); ++b) {
          if (!Overlap(first[a], second[b])) continue;
          conflicts.push_back({rules[i].get(), rules[j].get(), first[a].Any() ? second[b] : first[a]});
        }
      }
    }
  }
  return conflicts;
}

ListenAddresses ParseListenAddresses(std::string_view text) {
  ListenAddresses parsed;
  for (const NetworkEntry& entry : ParseNetworkList(text)) {
    // A bare address, never a network: a prefix would say "listen on many".
    const bool bare = entry.text.find('/') == std::string::npos;
    if (!bare || !entry.network) {
      parsed.invalid.push_back(entry.text);
      continue;
    }
    const IpAddress& address = entry.network->address;
    if (std::find(parsed.addresses.begin(), parsed.addresses.end(), address) == parsed.addresses.end())
      parsed.addresses.push_back(address);
  }
  return parsed;
}

RelayRule::RelayRule(std::string name, RelaySettings settings, bool recordActivity)
    : name_(std::move(name)),
      logSuffix_(name_.empty() ? "" : " (rule " + name_ + ")"),
      settings_(std::move(settings)),
      knownNets_(settings_.Knownnets),
      proxyFrom_(settings_.AcceptProxyFrom) {
  slots_->MaxSessions = settings_.MaxSessions;
  if (recordActivity || settings_.LogSessionDetails == 1) activity_ = std::make_shared<RuleActivity>();
  forSession_ = SessionSettings{settings_.Outport, settings_.Remotehost, settings_.remoteConnectTimeoutMs,
                                settings_.IdleSeconds};
  forSession_.ResolveNames = settings_.ResolveNames;
  forSession_.HalfClosedSeconds = settings_.HalfClosedSeconds;
  forSession_.SendProxy = settings_.SendProxy;
  // One table per start: what failed before a restart is tried afresh.
  if (settings_.RemoteDownSeconds > 0)
    forSession_.remoteDown = std::make_shared<RemoteDownTable>(settings_.RemoteDownSeconds);
  forSession_.logSuffix = logSuffix_;
  forSession_.rule = this;
  forSession_.activity = activity_.get();
  forSession_.logDetails = settings_.LogSessionDetails == 1;

  const auto port = static_cast<std::uint16_t>(settings_.Inport & 0xFFFF);
  ListenAddresses listen = ParseListenAddresses(settings_.ListenAddress);
  invalidListenAddresses_ = listen.invalid;
  if (listen.addresses.empty() && listen.invalid.empty()) {
    endpoints_.push_back({IpAddress{AddressFamily::IPv4, {}}, port, true});
    if (settings_.ListenIPv6 == 1) endpoints_.push_back({IpAddress{AddressFamily::IPv6, {}}, port, false});
    return;
  }
  for (const IpAddress& address : listen.addresses) endpoints_.push_back({address, port, true});
}

void RelayRule::CarryOver(const RelayRule& previous) {
  slots_ = previous.slots_;
  if (activity_ && previous.activity_) {
    activity_ = previous.activity_;
    forSession_.activity = activity_.get();
  }
  const std::shared_ptr<RemoteDownTable>& before = previous.forSession_.remoteDown;
  if (!before || !forSession_.remoteDown) return;
  const RelaySettings& was = previous.settings_;
  if (was.Remotehost == settings_.Remotehost && was.RemoteDownSeconds == settings_.RemoteDownSeconds) {
    forSession_.remoteDown = before;
    return;
  }
  // The table is kept by an entry's place: an entry that moved takes its
  // memory along, one that is no longer listed leaves it behind.
  const std::vector<std::string> oldEntries = ParseRemoteList(was.Remotehost);
  const std::vector<std::string> newEntries = ParseRemoteList(settings_.Remotehost);
  for (std::size_t i = 0; i < newEntries.size(); ++i) {
    auto found = std::find(oldEntries.begin(), oldEntries.end(), newEntries[i]);
    if (found != oldEntries.end())
      forSession_.remoteDown->TakeOver(i, *before, static_cast<std::size_t>(found - oldEntries.begin()));
  }
}

std::string RelayRule::SectionLabel() const {
  return name_.empty() ? "[Redirection]" : "[Redirection:" + name_ + "]";
}

bool RelayRule::Admits(const IpAddress& client, std::string_view clientText) const {
  return IsAdmitted(settings_.Knownhosts, knownNets_, client, clientText);
}

bool RelayRule::AdmitClient(const IpAddress& client, const std::string& clientText, std::uint16_t clientPort,
                            std::shared_ptr<SessionRecord>& record) const {
  RuleActivity* activity = Activity();
  if (!Admits(client, clientText)) {
    if (activity) activity->RefusedByAdmission();
    WriteLog(Line("WARNING: Access denied from IP = " + clientText));
    return false;
  }
  if (!Slots().TryTakeSlot()) {
    if (activity) activity->RefusedByLimit();
    WriteLog(Line("WARNING: Maximum number of sessions exceeded from IP = " + clientText));
    return false;
  }
  if (activity) {
    activity->Admitted();
    record = activity->Begin(clientText, clientPort);
  }
  return true;
}

}  // namespace quorvex
