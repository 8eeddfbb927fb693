// The syslog mirror talks to /dev/log itself instead of through syslog(3):
// that call waits when the daemon's queue is full, and it is made while the
// log guard is held, so one daemon that stops reading would stop every
// session, the listener and the stop line with it. Here each entry is one
// datagram sent without waiting; one the daemon cannot take at once is
// dropped, as the file line is the one that counts.

#include "platform/event_log.h"

#include "platform/clock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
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
    // Made in one buffer kept for every entry: a session thread that
    // freed a buffer of its own would keep it in its cache while it waits.
    entry_.clear();
    AppendHeader(priority, entry_);
    entry_.append(message);
    ssize_t n;
    do {
      n = ::send(fd_, entry_.data(), entry_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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
  /// ident and the process id. The time is the one the log line takes,
  /// converted at most once a second (platform/clock.h), and the text after
  /// the priority is made again only when the second has changed: a
  /// conversion per entry would take the C library's time-zone lock under
  /// the log guard.
  void AppendHeader(int priority, std::string& entry) {
    const LocalTime now = CurrentLocalTime();
    const pid_t pid = ::getpid();  // a child forked within the second has its own
    if (now != stampedAt_ || pid != stampedPid_) {
      // Month names in English whatever the locale, as the header's readers
      // expect them.
      static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      const int month = now.month >= 1 && now.month <= 12 ? now.month - 1 : 0;
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ", kMonths[month], now.day, now.hour, now.minute,
                    now.second);
      stampedAt_ = now;
      stampedPid_ = pid;
      afterPriority_ = std::string(stamp) + kIdent + "[" + std::to_string(pid) + "]: ";
    }
    entry.append("<").append(std::to_string(LOG_DAEMON | priority)).append(">").append(afterPriority_);
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::int64_t nextLook_ = 0;
  LocalTime stampedAt_{-1};
  pid_t stampedPid_ = 0;
  std::string afterPriority_;
  std::string entry_;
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

}  // namespace quorvex
