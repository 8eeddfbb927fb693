// Echo backend for the benchmark: sends back every byte it receives. Several
// epoll threads share one listening socket so that the backend is never the
// part being measured. With --close-after N it ends each connection once it
// has echoed N bytes, which makes it the side that closes first: its
// TIME_WAIT then sits on its own listening port and the relay in front never
// runs out of ephemeral ports during a connection-rate run.
//
// Usage: quorvex_bench_echo [--port P] [--threads N] [--close-after BYTES]
//                           [--lifetime SECONDS]
// Prints "port P" once listening; ends on SIGTERM, SIGINT or after its
// lifetime (default 3600 s).

#include "bench_net.h"
#include "platform/files.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quorvex::bench;

namespace {

std::atomic<bool> stopRequested{false};

void OnStopSignal(int) { stopRequested = true; }

struct Connection {
  int fd = -1;
  std::string pending;  ///< echo the peer has not taken yet
  long echoed = 0;
  bool peerEnded = false;
  std::uint32_t watching = EPOLLIN;
};

struct Settings {
  int listenFd = -1;
  long closeAfter = 0;
  Clock::time_point deadline;
};

int OpenListener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

class EchoLoop {
public:
  explicit EchoLoop(const Settings& settings) : settings_(settings) {}

  void Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return perror("epoll_create1");
    // Exclusive: one accepting thread is woken per arrival, not all of them.
    epoll_event listen{EPOLLIN | EPOLLEXCLUSIVE, {.ptr = nullptr}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, settings_.listenFd, &listen) != 0) return perror("epoll_ctl");
    std::vector<epoll_event> events(256);
    while (!stopRequested && Clock::now() < settings_.deadline) {
      int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 200);
      for (int i = 0; i < count; ++i) {
        if (events[i].data.ptr == nullptr) AcceptAll();
        else Serve(static_cast<Connection*>(events[i].data.ptr), events[i].events);
      }
    }
    ::close(epoll_);
  }

private:
  void AcceptAll() {
    for (;;) {
      int fd = ::accept4(settings_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN: another thread took it, or the queue is empty
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto* connection = new Connection;
      connection->fd = fd;
      epoll_event event{EPOLLIN, {.ptr = connection}};
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) Close(connection);
    }
  }

  void Serve(Connection* connection, std::uint32_t events) {
    if (!connection->pending.empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      if (!Flush(connection)) return Close(connection);
    }
    if (connection->pending.empty() && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
      if (!ReadAndEcho(connection)) return Close(connection);
    }
    if (connection->pending.empty() && (connection->peerEnded || Finished(connection)))
      return Close(connection);
    Watch(connection, connection->pending.empty() ? EPOLLIN : EPOLLOUT);
  }

  bool ReadAndEcho(Connection* connection) {
    for (int reads = 0; reads < 16; ++reads) {
      ssize_t n = ::recv(connection->fd, buffer_, sizeof buffer_, 0);
      if (n == 0) {
        connection->peerEnded = true;
        return true;
      }
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      connection->pending.assign(buffer_, static_cast<std::size_t>(n));
      if (!Flush(connection)) return false;
      if (!connection->pending.empty() || Finished(connection)) return true;
    }
    return true;
  }

  /// Sends what is pending; false when the connection failed.
  bool Flush(Connection* connection) {
    while (!connection->pending.empty()) {
      ssize_t n = ::send(connection->fd, connection->pending.data(), connection->pending.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      connection->pending.erase(0, static_cast<std::size_t>(n));
      connection->echoed += n;
    }
    return true;
  }

  bool Finished(const Connection* connection) const {
    return settings_.closeAfter > 0 && connection->echoed >= settings_.closeAfter;
  }

  void Watch(Connection* connection, std::uint32_t events) {
    if (connection->watching == events) return;
    epoll_event event{events, {.ptr = connection}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection->fd, &event);
    connection->watching = events;
  }

  void Close(Connection* connection) {
    ::close(connection->fd);  // also leaves the epoll set
    delete connection;
  }

  const Settings& settings_;
  int epoll_ = -1;
  char buffer_[65536];
};

}  // namespace

int main(int argc, char** argv) {
  quorvex::RaiseDescriptorLimit();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGINT, OnStopSignal);

  Settings settings;
  settings.closeAfter = OptionValue(argc, argv, "--close-after", 0);
  settings.deadline = Clock::now() + std::chrono::seconds(OptionValue(argc, argv, "--lifetime", 3600));
  long threads = OptionValue(argc, argv, "--threads", 4);
  settings.listenFd = OpenListener(static_cast<std::uint16_t>(OptionValue(argc, argv, "--port", 0)));
  if (settings.listenFd < 0) {
    perror("listen");
    return 1;
  }
  std::printf("port %u\n", BoundPort(settings.listenFd));
  std::fflush(stdout);

  std::vector<std::thread> workers;
  std::vector<std::unique_ptr<EchoLoop>> loops;
  for (long i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<EchoLoop>(settings));
    workers.emplace_back([loop = loops.back().get()] { loop->Run(); });
  }
  for (auto& worker : workers) worker.join();
  return 0;
}
