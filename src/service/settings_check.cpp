#include "service/settings_check.h"

#include "platform/ini_reader.h"
#include "relay/addresses.h"
#include "service/remote_list_check.h"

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

/// Whether `Knownhosts` holds an address a client can have: the matcher
/// compares whole runs of digits and dots, so each run must be one address.
bool CheckKnownHosts(const std::string& knownhosts, SettingsCheck& check) {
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
  check.warnings.push_back("Knownhosts holds no IPv4 address: every client is refused");
  return false;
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
  check.origins.push_back(IntegerOrigin(iniPath, "ResolveNames", s.ResolveNames));
  check.origins.push_back(IntegerOrigin(iniPath, "RemoteDownSeconds", s.RemoteDownSeconds));

  CheckPort("Inport", s.Inport, check);
  CheckPort("Outport", s.Outport, check);
  RemoteListCheck remotes = CheckRemoteList(s);
  check.warnings.insert(check.warnings.end(), remotes.warnings.begin(), remotes.warnings.end());
  check.lookups = std::move(remotes.lookups);
  bool canReach = remotes.reachable;
  bool canAdmit = CheckKnownHosts(s.Knownhosts, check);
  if (s.MaxSessions <= 0) {
    check.warnings.push_back("MaxSessions " + std::to_string(s.MaxSessions) + " is 0 or less: every client is refused");
    canAdmit = false;
  }
  check.wouldRelay = canReach && canAdmit;
  return check;
}

std::string FormatSettingsCheck(const SettingsCheck& check) {
  std::string report = "Settings from " + check.iniPath + "\n";
  for (const SettingOrigin& origin : check.origins) {
    report += "  " + origin.key + "=" + origin.value;
    if (!origin.fallback.empty()) report += "  (default: " + origin.fallback + ")";
    report += "\n";
  }
  for (const std::string& lookup : check.lookups) report += "  " + lookup + "\n";
  for (const std::string& warning : check.warnings) report += "WARNING: " + warning + "\n";
  report += check.wouldRelay ? "OK: the service would relay" : "ERROR: the service would relay nothing";
  return report;
}

}  // namespace quorvex
