#pragma once
// A remote that never answers, for the POSIX suites that run the relay.

#include "support/loopback.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace quorvex::testing {

/// A listener on `address` whose accept queue is full, so that it drops
/// further SYNs as a host that is down would, and what fills it.
struct SynDropper {
  SynDropper(const std::string& address, std::uint16_t port) : listener(0, address, port) {
    for (int i = 0; i < 3; ++i) {
      Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
      ::connect(static_cast<int>(filler.get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(std::move(filler));
    }
  }
  LoopbackListener listener;
  std::vector<Fd> fillers;
};

}  // namespace quorvex::testing
