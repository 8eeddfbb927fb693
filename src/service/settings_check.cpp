#include "service/settings_check.h"

#include "platform/ini_reader.h"
#include "platform/sockets.h"
#include "relay/addresses.h"
#include "relay/networks.h"
#include "relay/relay_rule.h"
#include "service/quorvex_srv.h"

#include <algorithm>
#include <cctype>
#include "service/remote_list_check.h"
#include "log/activity_log.h"
#include "service/log_file_check.h"

namespace quorvex {
namespace {

std::string Quoted(const std::string& text) { return '"' + text + '"'; }

/// Whether the key is in the file: the reader gives back the default it is
/// handed only when the key is absent, and no value read from a line can
/// hold the line break this default starts with (the mark after it keeps
/// the default clear of any trimming of trailing blanks).
bool KeyPresent(const std::string& path, const std::string& section, const char* key) {
  const std::string absent = "\n\x01";
  return ReadIniText(path, section, key, absent, absent.size() + 1) != absent;
}

/// `label` names the section in the words: as the service names it,
/// whatever case the file writes it in.
std::string AbsenceReason(const std::string& path, const std::string& section, const std::string& label,
                          const char* key) {
  switch (FindIniSection(path, section)) {
    case IniSectionState::FileMissing:
      return "no file " + path;
    case IniSectionState::FileIsDirectory:
      return path + " is a directory, not a file";
    case IniSectionState::FileUnreadable:
      return "file " + path + " cannot be read";
    case IniSectionState::SectionMissing:
      return "no section [" + label + "]";
    case IniSectionState::SectionPresent:
      break;
  }
  return std::string("no key ") + key + " in [" + label + "]";
}

/// Where the values of one section come from.
struct SectionOrigins {
  const std::string& path;
  const std::string& section;
  const std::string& label;

  SettingOrigin Text(const char* key, const std::string& value) const {
    SettingOrigin origin{key, value, ""};
    if (!KeyPresent(path, section, key)) origin.fallback = AbsenceReason(path, section, label, key);
    return origin;
  }
  SettingOrigin Integer(const char* key, std::int32_t value) const {
    SettingOrigin origin{key, std::to_string(value), ""};
    if (!KeyPresent(path, section, key)) {
      origin.fallback = AbsenceReason(path, section, label, key);
      return origin;
    }
    std::string text = ReadIniText(path, section, key, "", MaxSettingText + 1);
    if (!ParseSettingInteger(text)) {
      origin.fallback = Quoted(text) + " is not a number";
      origin.unconverted = true;
    }
    return origin;
  }
};

/// A port's low 16 bits are what the sockets use.
void CheckPort(const char* key, std::int32_t port, RuleCheck& check) {
  auto used = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port));
  if (port < 0 || port > 65535) {
    check.warnings.push_back(std::string(key) + " " + std::to_string(port) +
                             " is outside 0..65535: its low 16 bits give port " + std::to_string(used));
  }
}

/// The client addresses that `entry`, a word of `knownhosts`, admits. The
/// listener compares a client's address, four decimal numbers without
/// leading zeros, with every run of digits and dots in the list, so only a
/// run in exactly that form can ever match: "127.1", "2130706433" or a name
/// never do, and "127.0.0.0/8" admits 127.0.0.0 alone.
std::vector<std::string> AdmittedBy(const std::string& entry, const std::string& knownhosts) {
  auto inRun = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  std::vector<std::string> admitted;
  for (std::size_t at = 0; at < entry.size();) {
    std::size_t end = at;
    while (end < entry.size() && inRun(entry[end])) ++end;
    if (end == at) {
      ++at;
      continue;
    }
    const std::string run = entry.substr(at, end - at);
    at = end;
    const std::optional<std::uint32_t> address = ParseDottedIPv4(run);
    if (address && FormatDottedIPv4(*address) == run && IsKnownHost(knownhosts, run)) admitted.push_back(run);
  }
  return admitted;
}

/// Whether `Knownhosts` admits any client; warns about each entry (a word
/// between blanks, commas or semicolons) that is not one client address.
/// A list without one is no fault where Knownnets admits clients instead.
bool CheckKnownHosts(const std::string& knownhosts, bool networksAdmit, RuleCheck& check) {
  auto isSeparator = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; };
  bool any = false;
  for (std::size_t start = 0; start < knownhosts.size();) {
    std::size_t end = start;
    while (end < knownhosts.size() && !isSeparator(knownhosts[end])) ++end;
    if (end == start) {
      ++start;
      continue;
    }
    const std::string entry = knownhosts.substr(start, end - start);
    start = end;
    const std::vector<std::string> admitted = AdmittedBy(entry, knownhosts);
    any |= !admitted.empty();
    if (admitted.size() == 1 && admitted.front() == entry) continue;
    if (admitted.empty()) {
      check.warnings.push_back("Knownhosts entry " + Quoted(entry) +
                               " matches no client: a client address is four decimal numbers without leading "
                               "zeros, such as 127.0.0.1");
      continue;
    }
    std::string only;
    for (const std::string& address : admitted) only += (only.empty() ? "" : " and ") + address;
    check.warnings.push_back("Knownhosts entry " + Quoted(entry) + " is not one address: it admits only " + only);
  }
  if (!any && !networksAdmit) check.warnings.push_back("Knownhosts holds no IPv4 address: every client is refused");
  return any;
}

/// Edits that turn `a` into `b`, letters in any case.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[b.size()];
}

/// Warns about each key of the section that the service does not read,
/// naming the known key nearest to it: a misspelt key is otherwise only a
/// default that nobody asked for.
template <typename Keys>
void CheckUnknownKeys(const std::string& path, const std::string& section, const std::string& label,
                      const Keys& knownKeys, std::vector<std::string>& warnings) {
  std::vector<std::string> warned;
  for (const std::string& key : ReadIniKeys(path, section)) {
    auto same = [&](std::string_view other) { return EditDistance(key, other) == 0; };
    if (std::any_of(std::begin(knownKeys), std::end(knownKeys), same) ||
        std::any_of(warned.begin(), warned.end(), same))
      continue;
    warned.push_back(key);
    std::string_view nearest = knownKeys[0];
    for (std::string_view known : knownKeys) {
      if (EditDistance(key, known) < EditDistance(key, nearest)) nearest = known;
    }
    warnings.push_back("unknown key " + Quoted(key) + " in [" + label + "] is ignored (the nearest key " +
                             "the service reads is " + std::string(nearest) + ")");
  }
}

/// Whether the system would give the IPv6 port: the check opens a socket
/// as the listener would, so the layer is started around it.
bool IPv6Available() {
  if (SocketLayerStartup() != SocketStartup::Started) return false;
  const bool available = IPv6Supported();
  SocketLayerShutdown();
  return available;
}

/// Whether ListenIPv6 gives an IPv6 port; warns where it cannot.
bool CheckListenIPv6(std::int32_t listenIPv6, RuleCheck& check) {
  if (listenIPv6 == 0) return false;
  if (listenIPv6 != 1) {
    check.warnings.push_back("ListenIPv6 " + std::to_string(listenIPv6) +
                             " is neither 0 nor 1: no IPv6 port is listened on");
    return false;
  }
  if (!IPv6Available()) {
    check.warnings.push_back("ListenIPv6 is 1 but this system has no IPv6: only IPv4 clients are served");
    return false;
  }
  return true;
}

/// Whether a network of Knownnets admits a client that can come; warns
/// about each entry that is not a network, carries host bits or can match
/// no client, and about IPv6 networks without the IPv6 port or the port
/// without them.
bool CheckKnownNets(const RelaySettings& s, bool ipv6Served, RuleCheck& check) {
  const Network mapped{*ParseNetworkEntry("::ffff:0.0.0.0/96").network};
  bool admits = false;
  bool anyIPv6 = false;
  for (const NetworkEntry& entry : ParseNetworkList(s.Knownnets)) {
    const std::string named = "Knownnets entry " + Quoted(entry.text);
    if (!entry.network) {
      check.warnings.push_back(named + " is not a network: it is ignored");
      continue;
    }
    const Network& network = *entry.network;
    if (entry.hostBitsSet) {
      check.warnings.push_back(named + " has host bits set: it stands for " + FormatIpAddress(network.address) +
                               "/" + std::to_string(network.prefixLength));
    }
    if (network.address.family == AddressFamily::IPv4) {
      admits = true;
      continue;
    }
    anyIPv6 = true;
    if (network.prefixLength >= mapped.prefixLength && InNetwork(mapped, network.address)) {
      check.warnings.push_back(named + " is IPv4-mapped: IPv4 clients come as IPv4 and only IPv4 networks admit them");
      continue;
    }
    admits |= ipv6Served;
  }
  if (anyIPv6 && s.ListenIPv6 != 1)
    check.warnings.push_back("Knownnets holds IPv6 networks but ListenIPv6 is not 1: no IPv6 client can connect");
  if (ipv6Served && !anyIPv6)
    check.warnings.push_back("ListenIPv6 is 1 but Knownnets holds no IPv6 network: every IPv6 client is refused");
  return admits;
}

/// Whether every client of `network` would be admitted by Knownhosts or
/// Knownnets: a network of Knownnets holds it whole, or it is one address
/// that either admits.
bool WhollyAdmitted(const Network& network, const RelaySettings& s) {
  for (const NetworkEntry& known : ParseNetworkList(s.Knownnets)) {
    if (known.network && known.network->address.family == network.address.family &&
        known.network->prefixLength <= network.prefixLength && InNetwork(*known.network, network.address))
      return true;
  }
  if (network.prefixLength != AddressBits(network.address.family)) return false;
  return IsAdmitted(s.Knownhosts, KnownNetworks(""), network.address, FormatIpAddress(network.address));
}

/// Warns about AcceptProxyFrom entries that are no network, and about
/// networks its admission would not take: a header naming a client is
/// admitted by that client, but the balancer's own connections (LOCAL,
/// UNKNOWN: its health checks) by its own address, which may be meant.
void CheckAcceptProxyFrom(const RelaySettings& s, RuleCheck& check) {
  for (const NetworkEntry& entry : ParseNetworkList(s.AcceptProxyFrom)) {
    const std::string named = "AcceptProxyFrom entry " + Quoted(entry.text);
    if (!entry.network) {
      check.warnings.push_back(named + " is not a network: it is ignored, and connections from it carry no header");
      continue;
    }
    if (!WhollyAdmitted(*entry.network, s))
      check.warnings.push_back(named + " is not admitted by Knownhosts or Knownnets: its balancers' own connections "
                                       "(PROXY headers LOCAL or UNKNOWN, such as health checks) are refused");
  }
}

/// Whether ListenAddress can be listened on; warns about what it makes of
/// ListenIPv6 and about IPv6 addresses on a system without IPv6.
void CheckListenAddress(const RelaySettings& s, RuleCheck& check) {
  const ListenAddresses listen = ParseListenAddresses(s.ListenAddress);
  for (const std::string& entry : listen.invalid)
    check.warnings.push_back("ListenAddress entry " + Quoted(entry) + " is not an address: the service will not start");
  if (listen.addresses.empty()) return;
  if (s.ListenIPv6 != 0)
    check.warnings.push_back("ListenIPv6 has no effect beside ListenAddress: the rule listens on the addresses "
                             "ListenAddress names, IPv6 ones included");
  const bool anyIPv6 = std::any_of(listen.addresses.begin(), listen.addresses.end(),
                                   [](const IpAddress& a) { return a.family == AddressFamily::IPv6; });
  if (anyIPv6 && !IPv6Available())
    check.warnings.push_back("ListenAddress names an IPv6 address but this system has no IPv6: the service will "
                             "not start");
}

RuleCheck CheckRule(const std::string& iniPath, RuleSection section) {
  RuleCheck check;
  check.name = section.name;
  check.section = section.section;
  check.settings = std::move(section.settings);
  const RelaySettings& s = check.settings;
  const std::string label = check.name.empty() ? SettingsSection : std::string(RuleSectionPrefix) + check.name;
  const SectionOrigins origin{iniPath, check.section, label};
  for (const SettingKey& key : SettingKeys) {
    const std::string name(key.name);
    check.origins.push_back(key.number ? origin.Integer(name.c_str(), s.*key.number)
                                       : origin.Text(name.c_str(), s.*key.text));
  }

  // The admin wrote a value the service will not use: a comment after a
  // number on its line is part of the value to the reader.
  for (const SettingOrigin& given : check.origins) {
    if (given.unconverted)
      check.warnings.push_back(given.fallback + ": " + given.key + " takes its default " + given.value);
  }
  CheckPort("Inport", s.Inport, check);
  CheckPort("Outport", s.Outport, check);
  if (const std::size_t entries = std::count(s.Remotehost.begin(), s.Remotehost.end(), ',') + 1;
      entries > MaxRemoteEntries) {
    check.warnings.push_back("Remotehost has " + std::to_string(entries) + " entries: only the first " +
                             std::to_string(MaxRemoteEntries) + " are tried");
  }
  if ((s.Inport & 0xFFFF) == 0)
    check.warnings.push_back("Inport gives port 0: the system picks a free port at every start, so clients "
                             "cannot know where to connect");
  CheckListenAddress(s, check);
  if (s.SendProxy != 0 && s.SendProxy != 1 && s.SendProxy != 2)
    check.warnings.push_back("SendProxy " + std::to_string(s.SendProxy) +
                             " is not 0, 1 or 2: no PROXY header is sent to the remotes");
  CheckAcceptProxyFrom(s, check);
  RemoteListCheck remotes = CheckRemoteList(s);
  check.warnings.insert(check.warnings.end(), remotes.warnings.begin(), remotes.warnings.end());
  check.lookups = std::move(remotes.lookups);
  bool canReach = remotes.reachable;
  const bool ipv6Served = CheckListenIPv6(s.ListenIPv6, check);
  const bool networksAdmit = CheckKnownNets(s, ipv6Served, check);
  bool canAdmit = CheckKnownHosts(s.Knownhosts, networksAdmit, check) || networksAdmit;
  if (s.MaxSessions <= 0) {
    check.warnings.push_back("MaxSessions " + std::to_string(s.MaxSessions) + " is 0 or less: every client is refused");
    canAdmit = false;
  }
  std::vector<std::string_view> known;
  for (const SettingKey& key : SettingKeys) known.push_back(key.name);
  CheckUnknownKeys(iniPath, check.section, label, known, check.warnings);
  if (s.LogSessionDetails != 0 && s.LogSessionDetails != 1)
    check.warnings.push_back("LogSessionDetails " + std::to_string(s.LogSessionDetails) +
                             " is neither 0 nor 1: closing lines carry no details");
  check.wouldRelay = canReach && canAdmit;
  return check;
}

/// "[Redirection]" or "[Redirection:NAME]", as the report heads a rule.
std::string Heading(const RuleCheck& rule) {
  return rule.name.empty() ? "[Redirection]" : "[Redirection:" + rule.name + "]";
}

void FormatRule(const RuleCheck& rule, const std::string& indent, std::string& report) {
  for (const SettingOrigin& origin : rule.origins) {
    report += indent + origin.key + "=" + origin.value;
    if (!origin.fallback.empty()) report += "  (default: " + origin.fallback + ")";
    report += "\n";
  }
  for (const std::string& lookup : rule.lookups) report += indent + lookup + "\n";
  if (!rule.lookups.empty())
    report += indent + "(names looked up with the system's resolver, as a session would: DNS queries may leave this "
                       "machine)\n";
  for (const std::string& warning : rule.warnings) report += "WARNING: " + warning + "\n";
}

}  // namespace

/// The [Status] section, when the file has one: its values, and what in
/// them can never work.
void CheckStatusSection(const std::string& iniPath, SettingsCheck& check) {
  if (FindIniSection(iniPath, StatusSection) != IniSectionState::SectionPresent) return;
  const std::string label = StatusSection;
  const StatusSettings s = ReadStatusSettings(iniPath);
  const SectionOrigins origin{iniPath, label, label};
  check.status = {origin.Integer("Port", s.Port), origin.Text("Address", s.Address), origin.Text("Allow", s.Allow)};
  std::vector<std::string>& warnings = check.statusWarnings;
  if ((s.Port & 0xFFFF) == 0) warnings.push_back("Port gives port 0: no status port is served");
  if (s.Port < 0 || s.Port > 65535)
    warnings.push_back("Port " + std::to_string(s.Port) + " is outside 0..65535: its low 16 bits give port " +
                       std::to_string(s.Port & 0xFFFF));
  const ListenAddresses address = ParseListenAddresses(s.Address);
  if (address.addresses.size() != 1 || !address.invalid.empty())
    check.refusals.push_back("[Status] Address " + Quoted(s.Address) + " is not one address");
  bool anyAllowed = false;
  for (const NetworkEntry& entry : ParseNetworkList(s.Allow)) {
    if (!entry.network) warnings.push_back("Allow entry " + Quoted(entry.text) + " is not a network: it is ignored");
    anyAllowed |= entry.network.has_value();
  }
  if (!anyAllowed) warnings.push_back("Allow holds no network: every request to the status port is refused");
  CheckUnknownKeys(iniPath, label, label, StatusKeys, warnings);
}

SettingsCheck CheckSettings(const std::string& iniPath) {
  SettingsCheck check;
  check.iniPath = iniPath;
  RuleSections sections = ReadRuleSections(iniPath);
  std::vector<std::shared_ptr<RelayRule>> rules;
  for (RuleSection& section : sections.rules) {
    rules.push_back(std::make_shared<RelayRule>(section.name, section.settings));
    check.rules.push_back(CheckRule(iniPath, std::move(section)));
  }
  if (std::optional<std::string> log = LogFileWarning(LogFilePath())) check.warnings.push_back(*log);
  if (IniFileCut(iniPath))
    check.warnings.push_back(iniPath + " is larger than the reader reads: only its first 16 MiB are settings");
  for (const IgnoredSection& ignored : sections.ignored)
    check.warnings.push_back("section [" + ignored.section + "] is ignored: " + ignored.reason);
  for (const auto& rule : rules) {
    for (const std::string& entry : rule->InvalidListenAddresses())
      check.refusals.push_back(rule->SectionLabel() + " ListenAddress entry " + Quoted(entry) + " is not an address");
  }
  for (const ListenConflict& conflict : FindListenConflicts(rules)) check.refusals.push_back(ConflictWords(conflict));
  CheckStatusSection(iniPath, check);
  check.wouldRelay = check.refusals.empty() && std::all_of(check.rules.begin(), check.rules.end(),
                                                           [](const RuleCheck& rule) { return rule.wouldRelay; });
  return check;
}

std::string FormatSettingsCheck(const SettingsCheck& check) {
  std::string report = "Settings from " + check.iniPath + "\n";
  // A file without rule sections reads as it always did: no heading.
  const bool plain = check.rules.size() == 1 && check.rules.front().name.empty();
  std::vector<std::string> relayingNothing;
  for (const RuleCheck& rule : check.rules) {
    if (!plain) report += Heading(rule) + "\n";
    FormatRule(rule, plain ? "  " : "    ", report);
    if (!rule.wouldRelay) relayingNothing.push_back(Heading(rule));
  }
  if (!check.status.empty()) {
    report += "[Status]\n";
    for (const SettingOrigin& origin : check.status) {
      report += "    " + origin.key + "=" + origin.value;
      if (!origin.fallback.empty()) report += "  (default: " + origin.fallback + ")";
      report += "\n";
    }
    for (const std::string& warning : check.statusWarnings) report += "WARNING: " + warning + "\n";
  }
  for (const std::string& warning : check.warnings) report += "WARNING: " + warning + "\n";
  for (const std::string& refusal : check.refusals) report += "ERROR: " + refusal + "\n";
  if (!check.refusals.empty()) return report + "ERROR: the service would not start";
  if (relayingNothing.empty()) return report + "OK: the service would relay";
  if (relayingNothing.size() == check.rules.size()) return report + "ERROR: the service would relay nothing";
  std::string names;
  for (const std::string& name : relayingNothing) names += (names.empty() ? "" : ", ") + name;
  return report + "ERROR: the service would relay nothing for " + names;
}

}  // namespace quorvex
