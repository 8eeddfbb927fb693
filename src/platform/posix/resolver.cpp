// The system's resolver on POSIX: getaddrinfo, with whatever the system's
// name service switch puts behind it (the hosts file, DNS, others).

#include "platform/resolver.h"

#include <cerrno>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// After the system headers, which declare the structures it reads.
#include "platform/common/socket_address.h"

namespace quorvex {

std::optional<std::vector<IpAddress>> ResolveWithSystem(const std::string& name) {
  const addrinfo hints = StreamLookupHints();
  addrinfo* found = nullptr;
  int rc;
  do {
    rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  } while (rc == EAI_SYSTEM && errno == EINTR);
  if (rc != 0) return std::nullopt;
  std::unique_ptr<addrinfo, AddressListDeleter> owned(found);
  return AddressesOf(found);
}

}  // namespace quorvex
