#include "service/settings.h"

#include "platform/files.h"
#include "platform/ini_reader.h"
#include "relay/addresses.h"

namespace quorvex {
namespace {

std::optional<std::int32_t> ParseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::optional<std::int32_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string ReadText(const std::string& path, const char* key, const std::string& defaultText) {
  return ReadIniText(path, SettingsSection, key, defaultText, MaxSettingText + 1);
}

std::int32_t ReadInteger(const std::string& path, const char* key, std::int32_t defaultValue) {
  return ParseSettingInteger(ReadText(path, key, "")).value_or(defaultValue);
}

}  // namespace

std::optional<std::int32_t> ParseSettingInteger(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.substr(0, prefix.size()) == prefix) return ParseHex(text.substr(prefix.size()));
  }
  return ParseDecimal(text);
}

RelaySettings ReadRelaySettings(const std::string& iniPath) {
  RelaySettings defaults;
  RelaySettings settings;
  settings.Inport = ReadInteger(iniPath, "Inport", defaults.Inport);
  settings.Outport = ReadInteger(iniPath, "Outport", defaults.Outport);
  settings.Remotehost = ReadText(iniPath, "Remotehost", defaults.Remotehost);
  settings.Knownhosts = ReadText(iniPath, "Knownhosts", defaults.Knownhosts);
  settings.MaxSessions = ReadInteger(iniPath, "MaxSessions", defaults.MaxSessions);
  settings.ResolveNames = ReadInteger(iniPath, "ResolveNames", defaults.ResolveNames);
  settings.RemoteDownSeconds = ReadInteger(iniPath, "RemoteDownSeconds", defaults.RemoteDownSeconds);

  settings.Knownnets = ReadText(iniPath, "Knownnets", defaults.Knownnets);
  settings.ListenIPv6 = ReadInteger(iniPath, "ListenIPv6", defaults.ListenIPv6);
  settings.IdleSeconds = ReadInteger(iniPath, "IdleSeconds", defaults.IdleSeconds);
  settings.HalfClosedSeconds = ReadInteger(iniPath, "HalfClosedSeconds", defaults.HalfClosedSeconds);
  return settings;
}

std::string SettingsFilePath() { return ExecutableDirectory() + "quorvex.ini"; }

}  // namespace quorvex
