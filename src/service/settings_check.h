#pragma once
// The settings check an admin runs before starting the service: the values
// the service would use, why any of them is a default, and what in them can
// never work.

#include <string>
#include <vector>

#include "service/settings.h"

namespace quorvex {

/// Where one setting's value came from.
struct SettingOrigin {
  std::string key;
  std::string value;     ///< as the service would use it
  std::string fallback;  ///< why the default applies; empty when the file gave the value
  bool unconverted = false;  ///< the file gave text that is no number
};

/// What the check found in one rule's section.
struct RuleCheck {
  std::string name;     ///< empty for [Redirection]
  std::string section;  ///< the section's name as the file writes it
  RelaySettings settings;
  std::vector<SettingOrigin> origins;  ///< every key, in the order they are read
  std::vector<std::string> lookups;    ///< what each name of the remote list resolved to
  std::vector<std::string> warnings;   ///< things that can never work
  bool wouldRelay = false;             ///< some client can be admitted and some remote reached
};

/// What the check found.
struct SettingsCheck {
  std::string iniPath;
  std::vector<RuleCheck> rules;       ///< in the order the service starts them
  std::vector<std::string> warnings;  ///< about the file as a whole: sections passed over
  std::vector<SettingOrigin> status;        ///< the [Status] section's keys, when it has one
  std::vector<std::string> statusWarnings;  ///< what in them can never work
  /// Why the service would not start at all: rules that overlap, a listen
  /// address that is none.
  std::vector<std::string> refusals;
  bool wouldRelay = false;  ///< the service would start and every rule would relay
};

/// Reads `iniPath` with the same reader and conversion the service uses.
/// Writes nothing anywhere.
SettingsCheck CheckSettings(const std::string& iniPath);

/// The report shown to the admin, one line per value and per warning, and a
/// last line with the verdict.
std::string FormatSettingsCheck(const SettingsCheck& check);

}  // namespace quorvex
