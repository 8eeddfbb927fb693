// The system's resolver on Windows: getaddrinfo of Windows Sockets 2
// (ws2_32, in every Windows since XP), over the hosts file and DNS.

// mingw-w64 declares getaddrinfo only for Windows XP and later.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0501
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0501
#endif

#include "platform/resolver.h"

#include "platform/win32/windows_headers.h"

#include <cstring>
#include <memory>

namespace quorvex {
namespace {

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::optional<std::vector<IpAddress>> ResolveWithSystem(const std::string& name) {
  addrinfo hints{};
  // Both families, and no AI_ADDRCONFIG, which would leave out IPv6 where
  // only the loopback address has it.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, AddressListDeleter> owned(found);

  std::vector<IpAddress> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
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
