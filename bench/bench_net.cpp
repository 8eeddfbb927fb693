/*
 * Opens and times TCP connections inside the local machine, moves whole messages over them and
 * reads command-line options. ConnectLoopback hands its socket back in blocking mode, so WriteAll
 * can simply wait in send, while ReadExactly and WaitForEnd get their time limit from poll through
 * WaitFor. Socket failures are returned to the caller, who also closes any descriptor it was
 * given; unusable option text ends the process with status 2.
 */
#include "bench_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvex::bench {

std::uint32_t LoopbackAddress(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "not a loopback address: %s\n", text.c_str());
    std::exit(2);
  }
  return address.s_addr;
}

namespace {

bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  // poll returns 0 on a time-out without setting errno, so it is set here for callers that print
  // it.
  if (ready == 0) errno = ETIMEDOUT;
  return ready == 1;
}

bool SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

}  // namespace

int ConnectLoopback(std::uint32_t address, std::uint16_t port, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  // Non-blocking connect so that a relay that drops the SYN still fails
  // within the bound instead of after the kernel's retries.
  bool ok = SetNonBlocking(fd, true);
  if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // EINPROGRESS means the handshake goes on in the background. The socket turns writable when it
    // ends, well or badly, so SO_ERROR has to tell which.
    ok = errno == EINPROGRESS && WaitFor(fd, POLLOUT, timeoutMs);
    int error = 0;
    socklen_t length = sizeof error;
    if (ok && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)) {
      errno = error;
      ok = false;
    }
  }
  if (!ok || !SetNonBlocking(fd, false)) {
    // close may change errno, which must still give the cause of the failed connect.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, char* data, std::size_t count, int timeoutMs) {
  while (count > 0) {
    // Try first: in a ping-pong the answer is usually there, and a poll per
    // read would double the client's share of the round trip.
    ssize_t n = ::recv(fd, data, count, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitFor(fd, POLLIN, timeoutMs)) return false;
  }
  return true;
}

bool WaitForEnd(int fd, int timeoutMs) {
  char extra[64];
  if (!WaitFor(fd, POLLIN, timeoutMs)) return false;
  ssize_t n;
  do {
    n = ::recv(fd, extra, sizeof extra, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

double MicrosecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

std::string OptionText(int argc, char** argv, const std::string& name, const std::string& fallback) {
  // Stops one short of the end so that argv[i + 1] exists; a name given last, without a value,
  // yields the fallback.
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) return argv[i + 1];
  return fallback;
}

long OptionValue(int argc, char** argv, const std::string& name, long fallback) {
  std::string text = OptionText(argc, argv, name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the first character it can't use, so 12x leaves end on the x and is refused.
  if (*end != '\0') {
    std::fprintf(stderr, "%s wants a number, got %s\n", name.c_str(), text.c_str());
    std::exit(2);
  }
  return value;
}

}  // namespace quorvex::bench
