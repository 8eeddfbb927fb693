// The network matcher of Knownnets against its rules read plainly: a client
// is inside a network when it has the same family and the same first
// prefix-length bits, compared one bit at a time. The first byte picks the
// client's family, the next 16 are its address, the rest is the list.

#include "relay/addresses.h"
#include "relay/networks.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using quorvex::AddressFamily;
using quorvex::IpAddress;
using quorvex::Network;

void Require(bool condition) {
  if (!condition) std::abort();
}

int Bit(const IpAddress& address, int index) { return (address.bytes[index / 8] >> (7 - index % 8)) & 1; }

int Bits(AddressFamily family) { return family == AddressFamily::IPv6 ? 128 : 32; }

bool Inside(const Network& network, const IpAddress& address) {
  if (network.address.family != address.family) return false;
  for (int i = 0; i < network.prefixLength; ++i) {
    if (Bit(network.address, i) != Bit(address, i)) return false;
  }
  return true;
}

/// Entries as the rule reads: runs of characters other than commas, spaces and tabs.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> entries;
  std::string current;
  for (char c : list + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!current.empty()) entries.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return entries;
}

/// A decimal number from 0 to `max` with no leading zero, or -1.
int Number(const std::string& text, int max) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= max ? value : -1;
}

/// Whether an entry without a colon is a dotted quad with an optional length.
bool IsIPv4Network(const std::string& entry) {
  const std::size_t slash = entry.find('/');
  if (slash != std::string::npos && Number(entry.substr(slash + 1), 32) < 0) return false;
  std::string address = entry.substr(0, slash) + ".";
  int parts = 0;
  for (std::size_t dot; (dot = address.find('.')) != std::string::npos; address.erase(0, dot + 1)) {
    if (Number(address.substr(0, dot), 255) < 0) return false;
    ++parts;
  }
  return parts == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 17) return 0;
  IpAddress client;
  client.family = (data[0] & 1) ? AddressFamily::IPv6 : AddressFamily::IPv4;
  std::memcpy(client.bytes.data(), data + 1, client.family == AddressFamily::IPv6 ? 16 : 4);
  const std::string list(reinterpret_cast<const char*>(data + 17), size - 17);

  const std::vector<quorvex::NetworkEntry> entries = quorvex::ParseNetworkList(list);
  const std::vector<std::string> texts = Split(list);
  Require(entries.size() == texts.size());
  bool anyInside = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const quorvex::NetworkEntry& entry = entries[i];
    Require(entry.text == texts[i]);
    if (entry.text.find(':') == std::string::npos) Require(entry.network.has_value() == IsIPv4Network(entry.text));
    if (!entry.network) continue;
    const Network& network = *entry.network;
    const int bits = Bits(network.address.family);
    Require(network.prefixLength >= 0 && network.prefixLength <= bits);
    for (int b = network.prefixLength; b < bits; ++b) Require(Bit(network.address, b) == 0);

    const bool inside = Inside(network, client);
    Require(quorvex::InNetwork(network, client) == inside);
    anyInside |= inside;

    // The network's own name reads back as the same network, host bits clear.
    const std::string name = quorvex::FormatIpAddress(network.address) + "/" + std::to_string(network.prefixLength);
    const quorvex::NetworkEntry again = quorvex::ParseNetworkEntry(name);
    Require(again.network && *again.network == network && !again.hostBitsSet);
    if (entry.text == name) Require(!entry.hostBitsSet);

    // The client's bits after the prefix, on the network's first bits: inside;
    // one of those first bits flipped: outside.
    IpAddress near = client;
    near.family = network.address.family;
    for (int b = 0; b < network.prefixLength; ++b) {
      const auto mask = static_cast<std::uint8_t>(0x80u >> (b % 8));
      near.bytes[b / 8] = static_cast<std::uint8_t>((near.bytes[b / 8] & ~mask) | (network.address.bytes[b / 8] & mask));
    }
    if (near.family == AddressFamily::IPv4) std::memset(near.bytes.data() + 4, 0, 12);
    Require(quorvex::InNetwork(network, near));
    if (network.prefixLength > 0) {
      const int flip = data[0] % network.prefixLength;
      near.bytes[flip / 8] ^= static_cast<std::uint8_t>(0x80u >> (flip % 8));
      Require(!quorvex::InNetwork(network, near));
    }
  }
  Require(quorvex::KnownNetworks(list).Contain(client) == anyInside);
  return 0;
}
