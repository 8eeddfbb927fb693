#pragma once
// Address texts of the relay: the admission list, the list of remotes and
// the dotted IPv4 form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// The most remote entries a session tries; later entries are ignored.
inline constexpr std::size_t MaxRemoteEntries = 32;

/// Dotted decimal text of an IPv4 address given in network byte order.
std::string FormatDottedIPv4(std::uint32_t networkOrder);

/// An IPv4 address in network byte order from one to four dotted parts,
/// each decimal or hexadecimal after 0x (blanks around the text allowed):
/// "127.1", "0x7f000001" and "2130706433" are all 127.0.0.1. Anything else,
/// including a host name or a part with a leading zero (octal to other
/// readers of these forms), is refused: no attempt is ever aimed at a
/// guessed address.
std::optional<std::uint32_t> ParseDottedIPv4(std::string_view text);

/// Whether `address` stands in `knownHosts` as a whole entry: an occurrence
/// neither preceded nor followed by a digit or a dot. Every occurrence counts.
bool IsKnownHost(std::string_view knownHosts, std::string_view address);

/// `Remotehost` split at every comma, nothing trimmed: n commas give n + 1
/// entries, empty ones included, at most MaxRemoteEntries.
std::vector<std::string> ParseRemoteList(std::string_view remoteHost);

}  // namespace quorvex
