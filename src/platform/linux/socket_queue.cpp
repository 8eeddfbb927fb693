// What Linux tells of a socket's send queue beyond what POSIX does.

#include "platform/sockets.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace quorvex {

std::optional<std::size_t> UnacknowledgedBytes(SocketHandle socket) {
  // SIOCOUTQ counts what was sent and not yet acknowledged as well as what
  // waits to be sent: all of it is still the peer's to take.
  int count = 0;
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &count) != 0 || count < 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

}  // namespace quorvex
