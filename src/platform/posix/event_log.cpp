#include "platform/event_log.h"

#include <mutex>
#include <syslog.h>

namespace quorvex {

void WriteEventLogEntry(EventType type, const std::string& message) {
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
