#pragma once
// The system's event log: the Windows event log on Win32, syslog on POSIX.

#include <string>

namespace quorvex {

/// Event types, valued as the Windows event log numbers them.
enum class EventType { Error = 1, Warning = 2, Information = 4 };

/// Writes one entry under the service's source. Failures are silent: the
/// log file line is the one that counts.
void WriteEventLogEntry(EventType type, const std::string& message);

}  // namespace quorvex
