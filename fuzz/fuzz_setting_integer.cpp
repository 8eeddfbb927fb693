// The integer conversion of the settings against a plain restatement of
// its rule, and the round trip of every 32-bit value through its text.

#include "service/settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// Leading spaces; then a sign and decimal digits within 32 bits, or a
/// hexadecimal prefix and at most 32 bits of digits; nothing after.
std::optional<std::int32_t> Expected(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.substr(0, prefix.size()) != prefix) continue;
    std::string_view digits = text.substr(prefix.size());
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
      if (!IsHexDigit(c)) return std::nullopt;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 8) return std::nullopt;
    return static_cast<std::int32_t>(std::strtoul(std::string(digits).c_str(), nullptr, 16));
  }
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!IsDigit(c)) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 10) return std::nullopt;
  long long value = std::strtoll(std::string(text).c_str(), nullptr, 10);
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (quorvex::ParseSettingInteger(text) != Expected(text)) std::abort();

  if (size >= 4) {
    std::int32_t value;
    std::memcpy(&value, data, sizeof value);
    char hex[16];
    std::snprintf(hex, sizeof hex, "$%X", static_cast<std::uint32_t>(value));
    if (quorvex::ParseSettingInteger(std::to_string(value)) != value) std::abort();
    if (quorvex::ParseSettingInteger(hex) != value) std::abort();
  }
  return 0;
}
