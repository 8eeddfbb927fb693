#pragma once
// Admission by network: the entries of Knownnets, each an IPv4 or IPv6
// network with a prefix length, and the test of a client address against
// them.

#include "platform/sockets.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// A network: the addresses of one family that share the first
/// `prefixLength` bits of `address`, whose other bits are all zero.
struct Network {
  IpAddress address;
  int prefixLength = 0;
  bool operator==(const Network&) const = default;
};

/// One entry of Knownnets as written, and what it stands for.
struct NetworkEntry {
  std::string text;
  /// None when the entry is not a network; the relay ignores it.
  std::optional<Network> network;
  /// The entry gave an address with bits set beyond its prefix
  /// ("10.0.0.1/8"); they are cleared, so it stands for 10.0.0.0/8.
  bool hostBitsSet = false;
};

/// The most bits a prefix of the family can have: 32 or 128.
int AddressBits(AddressFamily family);

/// An IPv4 address as exactly four decimal numbers of 0 to 255 joined by
/// dots, none with a leading zero, nothing around them.
std::optional<IpAddress> ParseDottedQuad(std::string_view text);

/// An entry: an address, "/" and a prefix length in decimal without a
/// leading zero (0 to 32 for IPv4, 0 to 128 for IPv6), or a bare address,
/// which is a network of that one address. An IPv4 address is four decimal
/// numbers of 0 to 255 without leading zeros; an IPv6 address is taken as
/// ParseIPv6 takes it. Nothing else, not even a blank, may stand around it.
NetworkEntry ParseNetworkEntry(std::string_view text);

/// Knownnets split at commas, spaces and tabs, each entry parsed; empty
/// entries are left out.
std::vector<NetworkEntry> ParseNetworkList(std::string_view knownnets);

/// Whether `address` lies inside `network`: the same family and the same
/// first prefixLength bits. A prefix of 0 holds every address of its
/// family; the families never mix, so IPv4-mapped IPv6 addresses stand
/// only in IPv6 networks.
bool InNetwork(const Network& network, const IpAddress& address);

/// The networks of Knownnets, parsed once when a listener is made and
/// tested against every client it accepts.
class KnownNetworks {
public:
  explicit KnownNetworks(std::string_view knownnets);
  /// Whether some network holds `address`.
  bool Contain(const IpAddress& address) const;

private:
  std::vector<Network> networks_;
};

/// The admission test of a client: an IPv4 client whose text stands in
/// Knownhosts as a whole entry (IsKnownHost), or a client of either family
/// inside a network of Knownnets. Knownhosts never admits an IPv6 client.
bool IsAdmitted(std::string_view knownHosts, const KnownNetworks& knownNets, const IpAddress& client,
                std::string_view clientText);

}  // namespace quorvex
