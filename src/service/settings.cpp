#include "service/settings.h"

#include "platform/files.h"
#include "platform/ini_reader.h"
#include "relay/addresses.h"

#include <algorithm>
#include <optional>

namespace quorvex {
namespace {

std::optional<std::int32_t> ParseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
    // Checked after every digit, so the 64-bit sum cannot overflow however long the text is.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // All 32 bits are kept and the top one becomes the sign: $FFFFFFFF reads as -1, $1F91 as 8081.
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
    // The magnitude may reach 2147483648 here because -2147483648 is valid; the same digits
    // without a minus are turned away once the sign is applied.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

/// One section's keys, read as the service reads them.
struct SectionReader {
  const std::string& path;
  const std::string& section;

  std::string Text(const char* key, const std::string& defaultText) const {
    return ReadIniText(path, section, key, defaultText, MaxSettingText + 1);
  }
  std::int32_t Integer(const char* key, std::int32_t defaultValue) const {
    return ParseSettingInteger(Text(key, "")).value_or(defaultValue);
  }
};

bool SameNameAnyCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<std::int32_t> ParseSettingInteger(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // A sign is accepted only before decimal digits: -$10 matches no prefix and fails in
  // ParseDecimal at the $.
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.substr(0, prefix.size()) == prefix) return ParseHex(text.substr(prefix.size()));
  }
  return ParseDecimal(text);
}

RelaySettings ReadRelaySettings(const std::string& iniPath, const std::string& section) {
  const SectionReader read{iniPath, section};
  const RelaySettings defaults;
  RelaySettings settings;
  for (const SettingKey& key : SettingKeys) {
    const std::string name(key.name);
    if (key.number) {
      settings.*key.number = read.Integer(name.c_str(), defaults.*key.number);
    } else {
      settings.*key.text = read.Text(name.c_str(), defaults.*key.text);
    }
  }
  return settings;
}

StatusSettings ReadStatusSettings(const std::string& iniPath) {
  const std::string section = StatusSection;
  const SectionReader read{iniPath, section};
  StatusSettings defaults;
  StatusSettings settings;
  settings.Port = read.Integer("Port", defaults.Port);
  settings.Address = read.Text("Address", defaults.Address);
  settings.Allow = read.Text("Allow", defaults.Allow);
  return settings;
}

bool IsValidRuleName(std::string_view name) {
  if (name.empty() || name.size() > MaxRuleName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

RuleSections ReadRuleSections(const std::string& iniPath) {
  RuleSections found;
  std::optional<std::string> plainSection;
  std::vector<std::string> names;  // of the rules taken, to find one named twice
  for (const std::string& section : ReadIniSectionNames(iniPath)) {
    if (SameNameAnyCase(section, SettingsSection)) {
      if (plainSection) {
        found.ignored.push_back({section, "it repeats an earlier section of that name, which is the one read"});
        continue;
      }
      plainSection = section;
      found.rules.push_back({"", section, {}});
      continue;
    }
    if (section.size() < RuleSectionPrefix.size() ||
        !SameNameAnyCase(std::string_view(section).substr(0, RuleSectionPrefix.size()), RuleSectionPrefix))
      continue;
    const std::string name = section.substr(RuleSectionPrefix.size());
    if (!IsValidRuleName(name)) {
      found.ignored.push_back({section, "\"" + name + "\" is not a rule name (1 to " + std::to_string(MaxRuleName) +
                                            " letters, digits, \"-\", \"_\" or \".\")"});
      continue;
    }
    // The reader finds a section by its name in any case, so two sections
    // whose names differ only in case are one to it: the first is read.
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameNameAnyCase(n, name); })) {
      found.ignored.push_back({section, "the rule " + name + " is named by an earlier section, which is the one read"});
      continue;
    }
    names.push_back(name);
    found.rules.push_back({name, section, {}});
  }
  // Without a rule, [Redirection] serves as it always did, present or not.
  if (names.empty()) found.rules = {{"", plainSection.value_or(SettingsSection), {}}};
  for (RuleSection& rule : found.rules) rule.settings = ReadRelaySettings(iniPath, rule.section);
  return found;
}

std::string SettingsFilePath() { return ExecutableDirectory() + "quorvex.ini"; }

}  // namespace quorvex
