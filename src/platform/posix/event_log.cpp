// The syslog mirror talks to /dev/log itself instead of through syslog(3):
// that call waits when the daemon's queue is full, and it is made while the
// log guard is held, so one daemon that stops reading would stop every
// session, the listener and the stop line with it. Here each entry is one
// datagram sent without waiting; one the daemon cannot take at once is
// dropped, as the file line is the one that counts.

#include "platform/event_log.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace quorvex {

namespace {

constexpr const char* kLogSocketPath = "/dev/log";
constexpr const char* kIdent = "QuorvexSrv";

/// The connection to the syslog socket. Every call comes under the log
/// guard, but the mutex keeps the state sound without relying on that.
class SyslogConnection {
public:
  void Send(int priority, const std::string& message) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 && !Connect()) return;
    std::string entry = Header(priority) + message;
    ssize_t n;
    do {
      n = ::send(fd_, entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A full queue (EAGAIN, ENOBUFS) loses this entry only; a daemon that
    // went away or restarted (ECONNREFUSED, ENOTCONN) is looked for again.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) Disconnect();
  }

private:
  /// Looked for no more than once a second: without a daemon every entry
  /// would otherwise create, fail to connect and close a socket, all of it
  /// under the log guard.
  bool Connect() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (now.tv_sec < nextLook_) return false;
    nextLook_ = now.tv_sec + 1;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string(kLogSocketPath).copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }

  void Disconnect() {
    ::close(fd_);
    fd_ = -1;
  }

  /// The classic BSD header the daemons read: priority, local time, the
  /// ident and the process id.
  static std::string Header(int priority) {
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%b %e %T ", &local);
    return "<" + std::to_string(LOG_DAEMON | priority) + ">" + stamp + kIdent + "[" + std::to_string(::getpid()) +
           "]: ";
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::int64_t nextLook_ = 0;
};

SyslogConnection& Connection() {
  static auto* connection = new SyslogConnection;  // never destroyed: sessions may log at exit
  return *connection;
}

}  // namespace

void WriteEventLogEntry(EventType type, const std::string& message) {
  int priority = LOG_INFO;
  if (type == EventType::Warning) priority = LOG_WARNING;
  if (type == EventType::Error) priority = LOG_ERR;
  Connection().Send(priority, message);
}

void CloseEventLog() {
  // The socket stays for the life of the process; closing it while sessions
  // may still log would only make the next entry open it again.
}

}  // namespace quorvex
