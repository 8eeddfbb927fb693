// The system's resolver on Windows: getaddrinfo of Windows Sockets 2
// (ws2_32, in every Windows since XP), over the hosts file and DNS.

// mingw-w64 declares getaddrinfo only for Windows XP and later.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0501
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0501
#endif

#include "platform/resolver.h"

#include "platform/win32/windows_headers.h"

#include <memory>

// After the system headers, which declare the structures it reads.
#include "platform/common/socket_address.h"

namespace quorvex {

std::optional<std::vector<IpAddress>> ResolveWithSystem(const std::string& name) {
  const addrinfo hints = StreamLookupHints();
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, AddressListDeleter> owned(found);
  return AddressesOf(found);
}

}  // namespace quorvex
