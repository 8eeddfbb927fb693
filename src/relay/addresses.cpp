#include "relay/addresses.h"

#include <cstring>

namespace quorvex {
namespace {

bool IsAddressChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

std::string FormatDottedIPv4(std::uint32_t networkOrder) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&networkOrder);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
         "." + std::to_string(bytes[3]);
}

std::optional<std::uint32_t> ParseDottedIPv4(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  unsigned char bytes[4];
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  std::uint32_t address;
  static_assert(sizeof address == sizeof bytes);
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

bool IsKnownHost(std::string_view knownHosts, std::string_view address) {
  if (address.empty()) return false;
  for (std::size_t at = knownHosts.find(address); at != std::string_view::npos;
       at = knownHosts.find(address, at + 1)) {
    std::size_t end = at + address.size();
    bool wholeBefore = at == 0 || !IsAddressChar(knownHosts[at - 1]);
    bool wholeAfter = end == knownHosts.size() || !IsAddressChar(knownHosts[end]);
    if (wholeBefore && wholeAfter) return true;
  }
  return false;
}

std::vector<std::string> ParseRemoteList(std::string_view remoteHost) {
  std::vector<std::string> entries(1);
  for (char c : remoteHost) {
    if (c != ',') {
      entries.back() += c;
    } else if (entries.size() < MaxRemoteEntries) {
      entries.emplace_back();
    } else {
      break;
    }
  }
  return entries;
}

}  // namespace quorvex
