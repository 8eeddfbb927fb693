#pragma once
// The system's one way of reporting: a dated line in quorvex.log beside the
// executable, and the same message, undated, in the event log.

#include "platform/clock.h"
#include "platform/event_log.h"

#include <string>

namespace quorvex {

/// Name of the guard that lets one line through at a time. Lines logged
/// before the start handler creates it are dropped.
inline constexpr const char* LogGuardName = "LoggerSem02";

/// Appends one dated line to the log file and one entry to the event log.
/// Never fails to its caller.
void WriteLog(const std::string& message);

/// Also writes each later line to standard error, as the file gets it but
/// with a plain line feed: for a run that a person watches in a terminal.
void EchoLogToStandardError(bool echo);

/// "WARNING" anywhere gives a warning, otherwise "ERROR" an error,
/// otherwise information (case-sensitive).
EventType EventTypeFor(const std::string& message);

/// "[date time] [message]" followed by CR LF.
std::string FormatLogLine(const LocalTime& time, const TimeFormats& formats, const std::string& message);
/// The line for `message` after a "[date time] [" already formatted.
std::string FormatLogLine(const std::string& prefix, const std::string& message);

/// Full path of the log file.
std::string LogFilePath();

/// Points the log at another directory (ending in its separator); tests use
/// it to keep their logs apart. The executable's directory otherwise.
void SetLogDirectory(const std::string& directory);

}  // namespace quorvex
