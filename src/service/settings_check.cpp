#include "service/settings_check.h"

#include "platform/ini_reader.h"
#include "platform/sockets.h"
#include "relay/addresses.h"
#include "relay/networks.h"

namespace quorvex {
namespace {

const char* const kSection = "Redirection";

std::string Quoted(const std::string& text) { return '"' + text + '"'; }

/// Whether the key is in the file: the reader gives back whichever default
/// it is handed only when the key is absent.
bool KeyPresent(const std::string& path, const char* key) {
  return ReadIniText(path, kSection, key, "\x01", 2) != "\x01" || ReadIniText(path, kSection, key, "\x02", 2) != "\x02";
}

std::string AbsenceReason(const std::string& path, const char* key) {
  switch (FindIniSection(path, kSection)) {
    case IniSectionState::FileMissing:
      return "no file " + path;
    case IniSectionState::FileUnreadable:
      return "file " + path + " cannot be read";
    case IniSectionState::SectionMissing:
      return std::string("no section [") + kSection + "]";
    case IniSectionState::SectionPresent:
      break;
  }
  return std::string("no key ") + key + " in [" + kSection + "]";
}

SettingOrigin TextOrigin(const std::string& path, const char* key, const std::string& value) {
  SettingOrigin origin{key, value, ""};
  if (!KeyPresent(path, key)) origin.fallback = AbsenceReason(path, key);
  return origin;
}

SettingOrigin IntegerOrigin(const std::string& path, const char* key, std::int32_t value) {
  SettingOrigin origin{key, std::to_string(value), ""};
  if (!KeyPresent(path, key)) {
    origin.fallback = AbsenceReason(path, key);
    return origin;
  }
  std::string text = ReadIniText(path, kSection, key, "", MaxSettingText + 1);
  if (!ParseSettingInteger(text)) origin.fallback = Quoted(text) + " is not a number";
  return origin;
}

/// A port's low 16 bits are what the sockets use.
void CheckPort(const char* key, std::int32_t port, SettingsCheck& check) {
  auto used = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port));
  if (port < 0 || port > 65535) {
    check.warnings.push_back(std::string(key) + " " + std::to_string(port) +
                             " is outside 0..65535: its low 16 bits give port " + std::to_string(used));
  }
}

/// Whether any entry of `Remotehost` can be reached; warns about each one
/// that is not an address, since every attempt at it fails.
bool CheckRemotes(const std::string& remotehost, SettingsCheck& check) {
  bool any = false;
  for (const std::string& entry : ParseRemoteList(remotehost)) {
    if (ParseDottedIPv4(entry)) {
      any = true;
    } else {
      check.warnings.push_back("Remotehost entry " + Quoted(entry) +
                               " is not an IPv4 address: every attempt at it fails");
    }
  }
  if (!any) check.warnings.push_back("Remotehost has no IPv4 address: no session can reach a remote");
  return any;
}

/// Whether `Knownhosts` holds an address a client can have: the matcher
/// compares whole runs of digits and dots, so each run must be one address.
/// A list without one is no fault where Knownnets admits clients instead.
bool CheckKnownHosts(const std::string& knownhosts, bool networksAdmit, SettingsCheck& check) {
  std::size_t start = 0;
  while (start < knownhosts.size()) {
    auto inRun = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (!inRun(knownhosts[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < knownhosts.size() && inRun(knownhosts[end])) ++end;
    if (ParseDottedIPv4(knownhosts.substr(start, end - start))) return true;
    start = end;
  }
  if (!networksAdmit) check.warnings.push_back("Knownhosts holds no IPv4 address: every client is refused");
  return false;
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
bool CheckListenIPv6(std::int32_t listenIPv6, SettingsCheck& check) {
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
bool CheckKnownNets(const RelaySettings& s, bool ipv6Served, SettingsCheck& check) {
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

}  // namespace

SettingsCheck CheckSettings(const std::string& iniPath) {
  SettingsCheck check;
  check.iniPath = iniPath;
  check.settings = ReadRelaySettings(iniPath);
  const RelaySettings& s = check.settings;
  check.origins = {IntegerOrigin(iniPath, "Inport", s.Inport), IntegerOrigin(iniPath, "Outport", s.Outport),
                   TextOrigin(iniPath, "Remotehost", s.Remotehost), TextOrigin(iniPath, "Knownhosts", s.Knownhosts),
                   IntegerOrigin(iniPath, "MaxSessions", s.MaxSessions)};
  check.origins.insert(check.origins.end(),
                       {TextOrigin(iniPath, "Knownnets", s.Knownnets), IntegerOrigin(iniPath, "ListenIPv6", s.ListenIPv6),
                        IntegerOrigin(iniPath, "IdleSeconds", s.IdleSeconds)});

  CheckPort("Inport", s.Inport, check);
  CheckPort("Outport", s.Outport, check);
  bool canConnect = (s.Outport & 0xFFFF) != 0;
  if (!canConnect) check.warnings.push_back("Outport gives port 0: no connection to a remote can be made");
  bool canReach = CheckRemotes(s.Remotehost, check);
  const bool ipv6Served = CheckListenIPv6(s.ListenIPv6, check);
  const bool networksAdmit = CheckKnownNets(s, ipv6Served, check);
  bool canAdmit = CheckKnownHosts(s.Knownhosts, networksAdmit, check) || networksAdmit;
  if (s.MaxSessions <= 0) {
    check.warnings.push_back("MaxSessions " + std::to_string(s.MaxSessions) + " is 0 or less: every client is refused");
    canAdmit = false;
  }
  check.wouldRelay = canConnect && canReach && canAdmit;
  return check;
}

std::string FormatSettingsCheck(const SettingsCheck& check) {
  std::string report = "Settings from " + check.iniPath + "\n";
  for (const SettingOrigin& origin : check.origins) {
    report += "  " + origin.key + "=" + origin.value;
    if (!origin.fallback.empty()) report += "  (default: " + origin.fallback + ")";
    report += "\n";
  }
  for (const std::string& warning : check.warnings) report += "WARNING: " + warning + "\n";
  report += check.wouldRelay ? "OK: the service would relay" : "ERROR: the service would relay nothing";
  return report;
}

}  // namespace quorvex
