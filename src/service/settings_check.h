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
};

/// What the check found.
struct SettingsCheck {
  std::string iniPath;
  RelaySettings settings;
  std::vector<SettingOrigin> origins;  ///< every key, in the order they are read
  std::vector<std::string> lookups;    ///< what each name of the remote list resolved to
  std::vector<std::string> warnings;   ///< things that can never work
  bool wouldRelay = false;             ///< some client can be admitted and some remote reached
};

/// Reads `iniPath` with the same reader and conversion the service uses.
/// Writes nothing anywhere.
SettingsCheck CheckSettings(const std::string& iniPath);

/// The report shown to the admin, one line per value and per warning, and a
/// last line with the verdict.
std::string FormatSettingsCheck(const SettingsCheck& check);

}  // namespace quorvex
