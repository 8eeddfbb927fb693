// The system's resolver on POSIX: getaddrinfo, with whatever the system's
// name service switch puts behind it (the hosts file, DNS, others).

#include "platform/resolver.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvex {
namespace {

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::optional<std::vector<IpAddress>> ResolveWithSystem(const std::string& name) {
  addrinfo hints{};
  // Both families, and no AI_ADDRCONFIG: it leaves out IPv6 on a system
  // whose only IPv6 address is the loopback one, where ::1 still works.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int rc;
  do {
    rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  } while (rc == EAI_SYSTEM && errno == EINTR);
  if (rc != 0) return std::nullopt;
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
