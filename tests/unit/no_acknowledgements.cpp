// Linked in place of the Linux file that reads a socket's unacknowledged
// bytes (platform/linux/socket_queue.cpp holds that one function, so the
// linker takes this definition and leaves that file out): the sessions then
// close as they do where the system cannot tell what a peer acknowledged.

#include "platform/sockets.h"

namespace quorvex {

std::optional<std::size_t> UnacknowledgedBytes(SocketHandle) { return std::nullopt; }

}  // namespace quorvex
