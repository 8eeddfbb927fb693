#pragma once

#include "relay/relay_settings.h"
#include "service/status_server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// The section of quorvex.ini that holds the settings of the relay without
/// rules, and of its first rule beside named ones.
inline constexpr const char* SettingsSection = "Redirection";

/// A section named this, then a rule name, holds a rule of its own with the
/// keys of [Redirection].
inline constexpr std::string_view RuleSectionPrefix = "Redirection:";

/// The most characters a rule name has.
inline constexpr std::size_t MaxRuleName = 32;

/// One key of a rule's section and the field of RelaySettings that holds
/// it: a number or a text.
struct SettingKey {
  std::string_view name;
  std::int32_t RelaySettings::*number = nullptr;
  std::string RelaySettings::*text = nullptr;
};

/// Every key of a rule's section the service reads, in the order it reads
/// and reports them. A new setting adds its key here, and the reader, the
/// settings check and a reload's line know it; the check warns about any
/// key that is not in this table.
inline constexpr SettingKey SettingKeys[] = {
    {"Inport", &RelaySettings::Inport},
    {"Outport", &RelaySettings::Outport},
    {"Remotehost", nullptr, &RelaySettings::Remotehost},
    {"Knownhosts", nullptr, &RelaySettings::Knownhosts},
    {"MaxSessions", &RelaySettings::MaxSessions},
    {"ResolveNames", &RelaySettings::ResolveNames},
    {"RemoteDownSeconds", &RelaySettings::RemoteDownSeconds},
    {"Knownnets", nullptr, &RelaySettings::Knownnets},
    {"ListenIPv6", &RelaySettings::ListenIPv6},
    {"IdleSeconds", &RelaySettings::IdleSeconds},
    {"HalfClosedSeconds", &RelaySettings::HalfClosedSeconds},
    {"ListenAddress", nullptr, &RelaySettings::ListenAddress},
    {"LogSessionDetails", &RelaySettings::LogSessionDetails},
    {"SendProxy", &RelaySettings::SendProxy},
    {"AcceptProxyFrom", nullptr, &RelaySettings::AcceptProxyFrom},
};

/// The section of the status port, and its keys.
inline constexpr const char* StatusSection = "Status";
inline constexpr std::string_view StatusKeys[] = {"Port", "Address", "Allow"};

/// Longest text value, as the INI reader's buffer of 2048 characters allows.
inline constexpr std::size_t MaxSettingText = 2047;

/// Converts an integer setting: leading spaces, then an optional sign and
/// decimal digits within the 32-bit range, or an unsigned hexadecimal value
/// of at most 32 bits after "$", "x", "X", "0x" or "0X"; nothing may follow.
std::optional<std::int32_t> ParseSettingInteger(std::string_view text);

/// Reads the settings of one section; anything missing or unusable takes
/// its default.
RelaySettings ReadRelaySettings(const std::string& iniPath, const std::string& section = SettingsSection);

/// Whether `name` may name a rule: 1 to MaxRuleName letters, digits, "-",
/// "_" or ".".
bool IsValidRuleName(std::string_view name);

/// One rule's section, read.
struct RuleSection {
  std::string name;  ///< empty for [Redirection]
  std::string section;  ///< the section's name as the file writes it
  RelaySettings settings;
};

/// A section that looks like a rule's and is not one, and why.
struct IgnoredSection {
  std::string section;
  std::string reason;
};

/// The rules of a settings file, in the order their sections stand: with
/// no rule section, [Redirection] alone (read as ReadRelaySettings reads
/// it, so a file without rules is the relay it always was); with rule
/// sections, those and [Redirection] where it is present.
struct RuleSections {
  std::vector<RuleSection> rules;
  std::vector<IgnoredSection> ignored;
};
RuleSections ReadRuleSections(const std::string& iniPath);

/// Reads the [Status] section; without it, or with Port 0, no status port.
StatusSettings ReadStatusSettings(const std::string& iniPath);

/// quorvex.ini beside the executable.
std::string SettingsFilePath();

}  // namespace quorvex
