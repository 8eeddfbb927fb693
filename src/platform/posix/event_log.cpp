#include "platform/event_log.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <syslog.h>

namespace quorvex {

namespace {

/// Whether a syslog daemon has its socket up, looked at no more than once a
/// second. Without one, syslog() would create, fail to connect and close a
/// socket for every entry, all of it while the log guard is held.
bool SyslogSocketPresent() {
  static std::atomic<std::int64_t> nextLook{0};
  static std::atomic<bool> present{false};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (now.tv_sec >= nextLook.load(std::memory_order_relaxed)) {
    present = ::access("/dev/log", W_OK) == 0;
    nextLook = now.tv_sec + 1;
  }
  return present;
}

}  // namespace

void WriteEventLogEntry(EventType type, const std::string& message) {
  if (!SyslogSocketPresent()) return;
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("QuorvexSrv", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
  int priority = LOG_INFO;
  if (type == EventType::Warning) priority = LOG_WARNING;
  if (type == EventType::Error) priority = LOG_ERR;
  ::syslog(priority, "%s", message.c_str());
}

void CloseEventLog() {
  // syslog keeps one descriptor for the process; closing it while sessions
  // may still log would only make the next entry open it again.
}

}  // namespace quorvex
