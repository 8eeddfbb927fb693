#pragma once
// Between IpAddress and the socket address structures that POSIX and
// Windows Sockets name alike (sockaddr_storage, sockaddr_in, sockaddr_in6,
// addrinfo, socklen_t). Each side includes it after its own system headers,
// which declare them; nothing here calls the system.

#include "platform/sockets.h"

#include <cstring>
#include <vector>

namespace quorvex {

/// A socket address of either family, with its length.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

/// The socket address of an IP address and a port (host order).
inline SocketAddress MakeAddress(const IpAddress& address, std::uint16_t port) {
  SocketAddress sa;
  if (address.family == AddressFamily::IPv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
    sa.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
    sa.length = sizeof(sockaddr_in);
  }
  return sa;
}

/// The IP address of a socket address of either family.
inline IpAddress AddressOf(const sockaddr_storage& storage) {
  IpAddress address;
  if (storage.ss_family == AF_INET6) {
    address.family = AddressFamily::IPv6;
    std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, 16);
  } else {
    std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, 4);
  }
  return address;
}

/// The port (host order) of a socket address of either family.
inline std::uint16_t PortOf(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

/// The any-address of the family: all zero bytes.
inline IpAddress AnyAddress(AddressFamily family) {
  IpAddress any;
  any.family = family;
  return any;
}

/// The IPv6 loopback address ::1.
inline IpAddress IPv6Loopback() {
  IpAddress loopback;
  loopback.family = AddressFamily::IPv6;
  loopback.bytes[15] = 1;
  return loopback;
}

/// What a lookup asks getaddrinfo for: stream addresses of both families.
/// No AI_ADDRCONFIG: it leaves out IPv6 on a system whose only IPv6 address
/// is the loopback one, where ::1 still works.
inline addrinfo StreamLookupHints() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return hints;
}

/// Frees what getaddrinfo gave.
struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

/// The IPv4 and IPv6 addresses of a getaddrinfo list, in its order; entries
/// of any other family, or too short for theirs, are left out.
inline std::vector<IpAddress> AddressesOf(const addrinfo* list) {
  std::vector<IpAddress> addresses;
  for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
    IpAddress address;
    if (at->ai_family == AF_INET && at->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr, 4);
    } else if (at->ai_family == AF_INET6 && at->ai_addrlen >= sizeof(sockaddr_in6)) {
      address.family = AddressFamily::IPv6;
      std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace quorvex
