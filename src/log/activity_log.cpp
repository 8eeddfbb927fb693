#include "log/activity_log.h"

#include "log/log_time.h"
#include "platform/files.h"
#include "platform/log_guard.h"

#include <mutex>

namespace quorvex {
namespace {

struct LogDirectory {
  std::mutex mutex;
  std::string path = ExecutableDirectory();
};

LogDirectory& Directory() {
  static auto* directory = new LogDirectory;  // never destroyed: sessions may log at exit
  return *directory;
}

}  // namespace

EventType EventTypeFor(const std::string& message) {
  if (message.find("WARNING") != std::string::npos) return EventType::Warning;
  if (message.find("ERROR") != std::string::npos) return EventType::Error;
  return EventType::Information;
}

std::string FormatLogLine(const LocalTime& time, const TimeFormats& formats, const std::string& message) {
  return "[" + FormatShortDate(time, formats) + " " + FormatLongTime(time, formats) + "] [" + message +
         "]\r\n";
}

std::string LogFilePath() {
  LogDirectory& directory = Directory();
  std::lock_guard lock(directory.mutex);
  return directory.path + "quorvex.log";
}

void SetLogDirectory(const std::string& path) {
  LogDirectory& directory = Directory();
  std::lock_guard lock(directory.mutex);
  directory.path = path;
}

void WriteLog(const std::string& message) {
  NamedGuardLock guard(LogGuardName);
  if (!guard.Held()) return;
  // Date and time come from one reading of the clock, so a line written at
  // midnight cannot pair one day's date with the next day's time.
  std::string line = FormatLogLine(CurrentLocalTime(), LocaleTimeFormats(), message);
  // A line lost to the file (read-only directory, disk full) still reaches
  // the event log; the caller goes on either way.
  AppendToFile(LogFilePath(), line);
  WriteEventLogEntry(EventTypeFor(message), message);
}

}  // namespace quorvex
