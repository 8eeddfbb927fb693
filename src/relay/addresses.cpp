#include "relay/addresses.h"

#include <algorithm>
#include <cstring>

namespace quorvex {
namespace {

bool IsAddressChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

/// Whether the digits at the front of `text` start with a zero and read as
/// another number in octal than in decimal ("010" is 8 there, "08" no
/// octal number at all). Other readers of these forms take a leading zero
/// as octal, so such a part is refused; "00", "007" mean the same in both.
bool OctalReadsOtherwise(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || !IsDecimalDigit(text[1])) return false;
  std::size_t end = 1;
  while (end < text.size() && IsDecimalDigit(text[end])) ++end;
  const std::string_view digits = text.substr(0, end);
  // Equal in both bases only while every digit but the last is a zero and
  // the last is below 8.
  const std::size_t last = digits.size() - 1;
  return digits.find_first_not_of('0') < last || digits[last] > '7';
}

/// One part of an address taken off the front of `text`: decimal, or
/// hexadecimal after 0x. A part whose leading zero would make it another
/// number in octal is refused, because the platform's conversion would
/// read "010" as 8.
std::optional<std::uint32_t> ParseAddressPart(std::string_view& text) {
  const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!hex && OctalReadsOtherwise(text)) return std::nullopt;
  const unsigned base = hex ? 16 : 10;
  std::size_t at = hex ? 2 : 0;
  const std::size_t first = at;
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    int digit = HexDigit(text[at]);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (at == first) return std::nullopt;
  text.remove_prefix(at);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Gives -1 for anything that is not a hex digit, so callers must test the sign before using the
// result as a number.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Reads the bytes in memory order, so the first part printed is the first byte of the
// network-order value on any host.
std::string FormatDottedIPv4(std::uint32_t networkOrder) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&networkOrder);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
         "." + std::to_string(bytes[3]);
}

std::optional<std::uint32_t> ParseDottedIPv4(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Up to four parts, each decimal or 0x hexadecimal; the last part fills
  // every byte the earlier ones left, as the platform's conversion reads it.
  std::uint32_t parts[4];
  int count = 0;
  for (;;) {
    if (count == 4) return std::nullopt;
    // An empty view fails here, which refuses both empty input and a trailing dot such as
    // "1.2.3.".
    std::optional<std::uint32_t> part = ParseAddressPart(text);
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (text.empty()) break;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
  std::uint32_t host = 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    host |= parts[i] << (24 - 8 * i);
  }
  const std::uint32_t lastLimit = 0xFFFFFFFFu >> (8 * (count - 1));
  if (parts[count - 1] > lastLimit) return std::nullopt;
  host |= parts[count - 1];

  // Laying the bytes out from the highest down gives network order without depending on the host's
  // own byte order.
  const unsigned char bytes[4] = {static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
                                  static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
  std::uint32_t address;
  static_assert(sizeof address == sizeof bytes);
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

std::optional<std::string> LeadingZeroPart(std::string_view text) {
  // The text with the leading zeros of every such part taken out must read
  // as an address: only then is the zero the one reason it is refused.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string withoutZeros;
  std::optional<std::string> first;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('.', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    if (OctalReadsOtherwise(part)) {
      if (!first) first = std::string(part);
      part.remove_prefix(std::min(part.find_first_not_of('0'), part.size() - 1));
    }
    withoutZeros.append(part);
    if (end < text.size()) withoutZeros += '.';
    at = end + 1;
  }
  if (first && ParseDottedIPv4(withoutZeros)) return first;
  return std::nullopt;
}

std::optional<IpAddress> ParseIPv6(std::string_view text) {
  // The systems' conversions agree on every form but one: Windows takes a
  // leading zero in a dotted tail ("::ffff:127.0.0.01"), glibc does not.
  // Refused on both, as everywhere else in the settings.
  const std::size_t lastColon = text.rfind(':');
  if (lastColon != std::string_view::npos) {
    const std::string_view tail = text.substr(lastColon + 1);
    for (std::size_t at = 0; at < tail.size(); ++at) {
      const bool partStart = at == 0 || tail[at - 1] == '.';
      if (partStart && tail[at] == '0' && at + 1 < tail.size() && tail[at + 1] != '.' &&
          tail.find('.') != std::string_view::npos)
        return std::nullopt;
    }
  }
  return ParseIPv6Text(text);
}

std::string FormatIpAddress(const IpAddress& address) {
  if (address.family == AddressFamily::IPv4) return FormatDottedIPv4(address.IPv4());
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equal ones.
  int bestStart = -1;
  // Starting at 1 makes a lone zero group lose the comparison below, so it is printed as "0".
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > bestLength) {
      bestStart = i;
      bestLength = end - i;
    }
    i = end;
  }
  const bool mapped = bestStart == 0 && bestLength == 5 && groups[5] == 0xFFFF;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  const int last = mapped ? 6 : 8;
  for (int i = 0; i < last; ++i) {
    if (i == bestStart) {
      text += "::";
      // Together with the loop's own increment this skips the run: fe80,0,0,0,0,0,0,1 has its run
      // at 1 with length 6, so the next group is 7 and the text is "fe80::1".
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (groups[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is kept so that a zero group still shows.
      if (digit != 0 || started || shift == 0) {
        text += kHex[digit];
        started = true;
      }
    }
  }
  if (mapped) {
    text += ":" + std::to_string(address.bytes[12]) + "." + std::to_string(address.bytes[13]) + "." +
            std::to_string(address.bytes[14]) + "." + std::to_string(address.bytes[15]);
  }
  return text;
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

// Entries are kept as written, spaces and empty ones included, and the result has at least one,
// even for empty input. Once the limit is reached, the next comma ends the list and the rest is
// dropped.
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
