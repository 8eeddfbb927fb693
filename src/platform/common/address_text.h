#pragma once
// IPv6 text by the conversion POSIX and Windows Sockets name alike
// (inet_pton). Each side's sockets file includes it after its own system
// headers, which declare it (on Windows from Vista on).

#include "platform/sockets.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace quorvex {

/// ParseIPv6Text, by inet_pton, which wants its text ended by a null.
inline std::optional<IpAddress> IPv6FromText(std::string_view text) {
  // The longest text form (eight groups of four, or six and a dotted tail)
  // has 45 characters.
  char ended[48];
  if (text.size() >= sizeof ended || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(ended, text.data(), text.size());
  ended[text.size()] = '\0';
  IpAddress address;
  address.family = AddressFamily::IPv6;
  if (::inet_pton(AF_INET6, ended, address.bytes.data()) != 1) return std::nullopt;
  return address;
}

}  // namespace quorvex
