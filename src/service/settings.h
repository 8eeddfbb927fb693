#pragma once

#include "relay/relay_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

/// The section of quorvex.ini that holds every setting.
inline constexpr const char* SettingsSection = "Redirection";

/// Every key of the [Redirection] section the service reads, in the order
/// it reads them. A new setting adds its key here; the settings check
/// warns about any key that is not in this table.
inline constexpr std::string_view SettingKeys[] = {"Inport",       "Outport",           "Remotehost", "Knownhosts",
                                                   "MaxSessions",  "ResolveNames",      "RemoteDownSeconds",
                                                   "Knownnets",    "ListenIPv6",        "IdleSeconds",
                                                   "HalfClosedSeconds"};

/// Longest text value, as the INI reader's buffer of 2048 characters allows.
inline constexpr std::size_t MaxSettingText = 2047;

/// Converts an integer setting: leading spaces, then an optional sign and
/// decimal digits within the 32-bit range, or an unsigned hexadecimal value
/// of at most 32 bits after "$", "x", "X", "0x" or "0X"; nothing may follow.
std::optional<std::int32_t> ParseSettingInteger(std::string_view text);

/// Reads the settings; anything missing or unusable takes its default.
RelaySettings ReadRelaySettings(const std::string& iniPath);

/// quorvex.ini beside the executable.
std::string SettingsFilePath();

}  // namespace quorvex
