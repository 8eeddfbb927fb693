#pragma once
// Address texts of the relay: the admission list, the list of remotes, the
// dotted IPv4 form and the IPv6 text form.

#include "platform/sockets.h"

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

/// The value of a hexadecimal digit of either case; -1 for any other character.
int HexDigit(char c);

/// An IPv4 address in network byte order from one to four dotted parts,
/// each decimal or hexadecimal after 0x (blanks around the text allowed):
/// "127.1", "0x7f000001" and "2130706433" are all 127.0.0.1. A leading
/// zero is taken where octal reads the part as decimal does ("000", "07",
/// "127.000.000.002"). Anything else, including a host name or a part that
/// octal, as other readers of these forms use for a leading zero, reads
/// otherwise ("010", "08"), is refused: no attempt is ever aimed at a
/// guessed address.
std::optional<std::uint32_t> ParseDottedIPv4(std::string_view text);

/// The first part of `text` ("010" of "010.0.0.1") whose leading zero alone
/// makes ParseDottedIPv4 refuse it: the text reads as an address once such
/// parts lose their leading zeros. Nothing otherwise.
std::optional<std::string> LeadingZeroPart(std::string_view text);

/// An IPv6 address in its text form (RFC 4291: eight groups of one to four
/// hexadecimal digits, one "::" for a run of zero groups, a dotted IPv4
/// address as the last 32 bits), nothing around it: no blanks, brackets,
/// prefix length or zone.
std::optional<IpAddress> ParseIPv6(std::string_view text);

/// The address as the relay names it in its lines: dotted decimal for IPv4,
/// the canonical form of RFC 5952 for IPv6 (lower case, no leading zeros,
/// the longest run of two or more zero groups as "::", the first of equal
/// runs; an IPv4-mapped address ends in dotted form: "::ffff:127.0.0.1").
std::string FormatIpAddress(const IpAddress& address);

/// Whether `address` stands in `knownHosts` as a whole entry: an occurrence
/// neither preceded nor followed by a digit or a dot. Every occurrence counts.
bool IsKnownHost(std::string_view knownHosts, std::string_view address);

/// `Remotehost` split at every comma, nothing trimmed: n commas give n + 1
/// entries, empty ones included, at most MaxRemoteEntries.
std::vector<std::string> ParseRemoteList(std::string_view remoteHost);

}  // namespace quorvex
