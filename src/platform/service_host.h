#pragma once
// The host that runs the one service of the program: the Windows service
// manager on Win32, a foreground daemon stopped by signals on POSIX.

#include <functional>
#include <string>

namespace quorvex {

/// What the host needs to register and run the service.
struct ServiceDefinition {
  std::string name;         ///< registered service name
  std::string displayName;  ///< name shown to admins
  std::string description;  ///< one sentence shown beside the name in the service manager
  /// Sets `started` once the service serves; a start that failed leaves it
  /// false, having asked for its stop's exit code (RequestServiceStop), and
  /// the host then runs the stop handler and ends with that code, never
  /// having said the service ran.
  std::function<void(bool& started)> onStart;
  std::function<void(bool& stopped)> onStop;
  /// Asked for by SIGHUP (POSIX) or the parameter-change control (Win32);
  /// called on the host's thread, as the start and stop are, and so never
  /// during either.
  std::function<void()> onReload;
};

/// Registers the service to start on demand, running this executable with
/// no arguments. `message` tells the outcome.
bool InstallService(const ServiceDefinition& service, std::string& message);

/// Removes the registration. `message` tells the outcome.
bool UninstallService(const ServiceDefinition& service, std::string& message);

/// Asks the installed, running service to reload its settings: SIGHUP to
/// the unit's main process (POSIX), the parameter-change control (Win32).
/// `message` tells the outcome; false when no such service runs.
bool ReloadService(const ServiceDefinition& service, std::string& message);

/// Shows the outcome of a switch to the admin: a message box where there
/// is a desktop, else standard output on success and standard error on
/// failure.
void ReportOutcome(const std::string& message, bool success);

/// Holds back the signals that stop the service and ask for a reload
/// (POSIX), so that one arriving at any moment of the start is taken by
/// RunService instead of ending the process. Called first thing in the program, before any
/// thread exists, so that every thread inherits it; nothing on Win32.
void BlockStopSignals();

/// Runs the service until it is stopped; returns the process exit code:
/// 0, or the code of the latest RequestServiceStop.
int RunService(const ServiceDefinition& service);

/// Asks the host to stop the running service as the service manager would,
/// by the stop handler on the host's own thread, and to report `exitCode`
/// (not 0) as the service's outcome: the process's exit code on POSIX, the
/// service-specific exit code on Win32. Returns at once; safe from any
/// thread once the start handler has been called.
void RequestServiceStop(int exitCode);

/// Tells the admin why the start failed, in one line: on standard error,
/// and on Win32 in the event log too, where a service's standard error
/// goes nowhere.
void ReportFailedStart(const std::string& line);

/// Ends the process at once, without running static destructors that
/// detached threads may still be using.
[[noreturn]] void EndProcess(int exitCode);

}  // namespace quorvex
