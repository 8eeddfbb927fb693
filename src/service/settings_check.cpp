#include "service/settings_check.h"

#include "platform/ini_reader.h"
#include "relay/addresses.h"

#include <algorithm>
#include <cctype>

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
    case IniSectionState::FileIsDirectory:
      return path + " is a directory, not a file";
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
bool CheckKnownHosts(const std::string& knownhosts, SettingsCheck& check) {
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
  if (!any) check.warnings.push_back("Knownhosts holds no IPv4 address: every client is refused");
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
void CheckUnknownKeys(const std::string& path, SettingsCheck& check) {
  std::vector<std::string> warned;
  for (const std::string& key : ReadIniKeys(path, kSection)) {
    auto same = [&](std::string_view other) { return EditDistance(key, other) == 0; };
    if (std::any_of(std::begin(SettingKeys), std::end(SettingKeys), same) ||
        std::any_of(warned.begin(), warned.end(), same))
      continue;
    warned.push_back(key);
    std::string_view nearest = SettingKeys[0];
    for (std::string_view known : SettingKeys) {
      if (EditDistance(key, known) < EditDistance(key, nearest)) nearest = known;
    }
    check.warnings.push_back("unknown key " + Quoted(key) + " in [" + kSection + "] is ignored (the nearest key " +
                             "the service reads is " + std::string(nearest) + ")");
  }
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

  CheckPort("Inport", s.Inport, check);
  CheckPort("Outport", s.Outport, check);
  if ((s.Inport & 0xFFFF) == 0)
    check.warnings.push_back("Inport gives port 0: the system picks a free port at every start, so clients "
                             "cannot know where to connect");
  bool canConnect = (s.Outport & 0xFFFF) != 0;
  if (!canConnect) check.warnings.push_back("Outport gives port 0: no connection to a remote can be made");
  bool canReach = CheckRemotes(s.Remotehost, check);
  bool canAdmit = CheckKnownHosts(s.Knownhosts, check);
  if (s.MaxSessions <= 0) {
    check.warnings.push_back("MaxSessions " + std::to_string(s.MaxSessions) + " is 0 or less: every client is refused");
    canAdmit = false;
  }
  CheckUnknownKeys(iniPath, check);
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
