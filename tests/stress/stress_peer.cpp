// The far end of the load tests, in a process of its own so that its
// descriptors do not count against the test's: an echo server on loopback.
//
//   quorvex_stress_peer ADDRESS SECONDS
//
// Listens on ADDRESS and a port the kernel picks, prints "port N", and
// echoes every connection. A connection whose first chunk of bytes ends in
// '!' is closed by this side once the echo is out. Only the first chunk
// decides: later chunks carry arbitrary bytes, and one of them ending in
// '!' by chance must not cut a connection that asked for no end. "stats" on standard input
// prints "accepted N"; the process ends when standard input closes or after
// SECONDS, whichever comes first.

#include "platform/files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace {

struct Connection {
  int fd = -1;
  std::string pending;  ///< received, not yet echoed
  bool peerEnded = false;
  bool closeAfterEcho = false;
  bool anyReceived = false;  ///< the first chunk has come
};

class EchoServer {
public:
  EchoServer(int listening, int epoll) : listening_(listening), epoll_(epoll) {}

  void AcceptAll() {
    for (;;) {
      int fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or out of descriptors: the rest wait in the queue
      ++accepted_;
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      connections_[fd] = std::move(connection);
    }
  }

  void Serve(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    char buffer[65536];
    // Nothing more is read while an echo waits to go out, so a client that
    // does not read is slowed down instead of filling our memory.
    for (;;) {
      if (!Flush(c)) return Close(fd);
      if (!c.pending.empty()) break;
      if (c.closeAfterEcho || c.peerEnded) return Close(fd);
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.pending.assign(buffer, static_cast<std::size_t>(n));
        if (!c.anyReceived) c.closeAfterEcho = buffer[n - 1] == '!';
        c.anyReceived = true;
      } else if (n == 0) {
        c.peerEnded = true;
      } else if (errno == EAGAIN) {
        break;
      } else if (errno != EINTR) {
        return Close(fd);
      }
    }
    epoll_event event{};
    event.events = c.pending.empty() ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  }

  long accepted() const { return accepted_; }

private:
  /// False when the connection failed.
  static bool Flush(Connection& c) {
    while (!c.pending.empty()) {
      ssize_t sent = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
      if (sent < 0) return errno == EAGAIN || errno == EINTR;
      c.pending.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
  }

  void Close(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    connections_.erase(fd);
  }

  int listening_;
  int epoll_;
  long accepted_ = 0;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDRESS SECONDS\n", argv[0]);
    return 2;
  }
  quorvex::RaiseDescriptorLimit();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));

  int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (listening < 0 || ::inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1 ||
      ::bind(listening, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listening, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t length = sizeof sa;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&sa), &length);
  std::printf("port %u\n", ntohs(sa.sin_port));
  std::fflush(stdout);

  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listening;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listening, &event);
  event.data.fd = STDIN_FILENO;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &event);

  EchoServer server(listening, epoll);
  std::string command;
  epoll_event ready[256];
  while (std::chrono::steady_clock::now() < deadline) {
    int n = ::epoll_wait(epoll, ready, 256, 200);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listening) {
        server.AcceptAll();
      } else if (fd == STDIN_FILENO) {
        char chunk[256];
        ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) return 0;  // the test has gone
        command.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = command.find('\n')) != std::string::npos; command.erase(0, end + 1)) {
          if (command.compare(0, end, "stats") == 0) {
            std::printf("accepted %ld\n", server.accepted());
            std::fflush(stdout);
          }
        }
      } else {
        server.Serve(fd);
      }
    }
  }
  return 0;
}
