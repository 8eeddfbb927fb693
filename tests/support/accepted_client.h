#pragma once

#include "platform/sockets.h"
#include "support/loopback.h"

#include <string>

namespace quorvex::testing {

/// A client connected from a loopback address and accepted through the
/// relay's own socket layer, as the listener accepts one.
struct AcceptedClient {
  Fd client;            ///< the test's end
  OwnedSocket session;  ///< the end a session is given
  std::string address;  ///< the peer's address as the session's lines write it
};

/// Connects from `from` to a port of the relay's socket layer and accepts.
AcceptedClient AcceptFrom(const std::string& from = "127.0.0.1");

}  // namespace quorvex::testing
