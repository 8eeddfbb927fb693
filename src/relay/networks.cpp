#include "relay/networks.h"

#include "relay/addresses.h"

#include <algorithm>

namespace quorvex {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// A decimal number of at most `maxDigits` digits without a leading zero.
std::optional<int> ParseDecimal(std::string_view text, std::size_t maxDigits) {
  // The digit limit also bounds the value: three digits reach 999 at most, so the sum below cannot
  // overflow. "0" passes, "08" does not.
  if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

/// The address with every bit after the first `prefixLength` cleared.
IpAddress Masked(IpAddress address, int prefixLength) {
  for (int bit = prefixLength; bit < AddressBits(address.family); ++bit)
    address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return address;
}

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

}  // namespace

int AddressBits(AddressFamily family) { return family == AddressFamily::IPv6 ? 128 : 32; }

// Four decimal parts only: the shorter and hexadecimal forms the remote list
// takes would make a network entry easy to misread, and a leading zero is
// octal to some tools.
std::optional<IpAddress> ParseDottedQuad(std::string_view text) {
  IpAddress address;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all the text that is left, so anything extra fails as a number:
    // "1.2.3.4.5" leaves "4.5".
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::optional<int> value = ParseDecimal(text.substr(0, dot), 3);
    if (!value || *value > 255) return std::nullopt;
    address.bytes[part] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

NetworkEntry ParseNetworkEntry(std::string_view text) {
  NetworkEntry entry;
  entry.text = std::string(text);
  const std::size_t slash = text.find('/');
  // Without a slash the position is npos, and substr takes the whole text.
  const std::string_view addressText = text.substr(0, slash);
  std::optional<IpAddress> address =
      addressText.find(':') != std::string_view::npos ? ParseIPv6(addressText) : ParseDottedQuad(addressText);
  if (!address) return entry;
  const int bits = AddressBits(address->family);
  int prefixLength = bits;
  if (slash != std::string_view::npos) {
    std::optional<int> length = ParseDecimal(text.substr(slash + 1), 3);
    if (!length || *length > bits) return entry;
    prefixLength = *length;
  }
  Network network{Masked(*address, prefixLength), prefixLength};
  entry.hostBitsSet = network.address != *address;
  entry.network = network;
  return entry;
}

std::vector<NetworkEntry> ParseNetworkList(std::string_view knownnets) {
  std::vector<NetworkEntry> entries;
  std::size_t start = 0;
  while (start < knownnets.size()) {
    if (IsSeparator(knownnets[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < knownnets.size() && !IsSeparator(knownnets[end])) ++end;
    // The character at `start` is no separator here, so the entry has at least one character and
    // the loop moves on.
    entries.push_back(ParseNetworkEntry(knownnets.substr(start, end - start)));
    start = end;
  }
  return entries;
}

bool InNetwork(const Network& network, const IpAddress& address) {
  if (address.family != network.address.family) return false;
  // Whole bytes first, then the leading bits of the byte the prefix ends in.
  const int whole = network.prefixLength / 8;
  if (!std::equal(address.bytes.begin(), address.bytes.begin() + whole, network.address.bytes.begin()))
    return false;
  const int rest = network.prefixLength % 8;
  const auto mask = static_cast<std::uint8_t>(0xFF00u >> rest);
  // The test of `rest` must come first: with a full prefix, `whole` is already past the address's
  // last byte.
  return rest == 0 || (address.bytes[whole] & mask) == network.address.bytes[whole];
}

KnownNetworks::KnownNetworks(std::string_view knownnets) {
  for (NetworkEntry& entry : ParseNetworkList(knownnets)) {
    if (entry.network) networks_.push_back(*entry.network);
  }
}

bool KnownNetworks::Contain(const IpAddress& address) const {
  for (const Network& network : networks_) {
    if (InNetwork(network, address)) return true;
  }
  return false;
}

bool IsAdmitted(std::string_view knownHosts, const KnownNetworks& knownNets, const IpAddress& client,
                std::string_view clientText) {
  if (client.family == AddressFamily::IPv4 && IsKnownHost(knownHosts, clientText)) return true;
  return knownNets.Contain(client);
}

}  // namespace quorvex
