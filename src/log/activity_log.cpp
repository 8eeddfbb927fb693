#include "log/activity_log.h"

#include "log/log_time.h"
#include "platform/files.h"
#include "platform/log_guard.h"
#include "platform/terminal.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace quorvex {
namespace {

struct LogDirectory {
  std::mutex mutex;
  /// The log file's path, made once for every line: shared, so that a line
  /// takes it without a copy and a change of folder cannot pull it away
  /// from a line being written.
  std::shared_ptr<const std::string> file = std::make_shared<const std::string>(ExecutableDirectory() + "quorvex.log");
};

LogDirectory& Directory() {
  static auto* directory = new LogDirectory;  // never destroyed: sessions may log at exit
  return *directory;
}

std::string LinePrefix(const LocalTime& time, const TimeFormats& formats) {
  return "[" + FormatShortDate(time, formats) + " " + FormatLongTime(time, formats) + "] [";
}

void AppendLogLine(std::string& line, const std::string& prefix, const std::string& message) {
  line.append(prefix).append(message).append("]\r\n");
}

bool SameSecond(const LocalTime& a, const LocalTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year;
}

/// "[date time] [" of the second the last line was written in. Formatting
/// the date and time costs more than the rest of a line; every session
/// writes two lines, so at thousands of sessions a second most lines share
/// their second with the line before. Touched only under the log guard.
struct DatedPrefix {
  LocalTime time{-1};
  std::string text;
  /// The last line, its room kept for the next: lines made in a buffer of
  /// their own would each leave one in the cache of a session thread,
  /// which keeps it for as long as the session waits.
  std::string line;

  const std::string& For(const LocalTime& now) {
    if (!SameSecond(now, time)) {
      time = now;
      text = LinePrefix(now, LocaleTimeFormats());
    }
    return text;
  }

  std::string& Line(const LocalTime& now, const std::string& message) {
    line.clear();
    AppendLogLine(line, For(now), message);
    return line;
  }
};

DatedPrefix& Prefix() {
  static auto* prefix = new DatedPrefix;  // never destroyed, like the directory
  return *prefix;
}

std::atomic<bool> echoToStandardError{false};

/// Whether the first line has been tried. A log that cannot be written is
/// told once, at that line: every later line that fails too adds nothing.
std::atomic<bool> firstLineTried{false};

}  // namespace

void EchoLogToStandardError(bool echo) { echoToStandardError = echo; }

EventType EventTypeFor(const std::string& message) {
  if (message.find("WARNING") != std::string::npos) return EventType::Warning;
  if (message.find("ERROR") != std::string::npos) return EventType::Error;
  return EventType::Information;
}

std::string FormatLogLine(const std::string& prefix, const std::string& message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 3);
  AppendLogLine(line, prefix, message);
  return line;
}

std::string FormatLogLine(const LocalTime& time, const TimeFormats& formats, const std::string& message) {
  return FormatLogLine(LinePrefix(time, formats), message);
}

std::shared_ptr<const std::string> LogFile() {
  LogDirectory& directory = Directory();
  std::lock_guard lock(directory.mutex);
  return directory.file;
}

std::string LogFilePath() { return *LogFile(); }

void SetLogDirectory(const std::string& path) {
  LogDirectory& directory = Directory();
  std::lock_guard lock(directory.mutex);
  directory.file = std::make_shared<const std::string>(path + "quorvex.log");
}

void WriteLog(const std::string& message) {
  // Opened, and closed when this returns, outside the guard: the open and
  // the close cost more than the write, and only the write (with the
  // cut-back of a short one) must come one line at a time. The order of the
  // lines is the order of the writes, so it is still the guard's.
  const std::shared_ptr<const std::string> path = LogFile();
  AppendingFile file(*path);
  NamedGuardLock guard(LogGuardName);
  if (!guard.Held()) return;
  // Date and time come from one reading of the clock, so a line written at
  // midnight cannot pair one day's date with the next day's time.
  std::string& line = Prefix().Line(CurrentLocalTime(), message);
  // A line lost to the file (read-only directory, disk full) still reaches
  // the event log; the caller goes on either way.
  const bool written = file.Append(line);
  if (!firstLineTried.exchange(true, std::memory_order_relaxed) && !written)
    ReportUnwritableLog(*path, file.FailureReason());
  // Under the guard too, so the terminal shows the file's order.
  if (echoToStandardError.load(std::memory_order_relaxed)) {
    line.erase(line.size() - 2, 1);
    WriteStandardError(line);
  }
  WriteEventLogEntry(EventTypeFor(message), message);
}

}  // namespace quorvex
