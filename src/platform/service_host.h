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
  std::function<void(bool& started)> onStart;
  std::function<void(bool& stopped)> onStop;
};

/// Registers the service to start on demand, running this executable with
/// no arguments. `message` tells the outcome.
bool InstallService(const ServiceDefinition& service, std::string& message);

/// Removes the registration. `message` tells the outcome.
bool UninstallService(const ServiceDefinition& service, std::string& message);

/// Shows the outcome of INSTALL or UNINSTALL to the admin.
void ReportOutcome(const std::string& message, bool success);

/// Holds back the signals that stop the service (POSIX), so that a stop
/// arriving at any moment of the start is taken by RunService instead of
/// ending the process. Called first thing in the program, before any
/// thread exists, so that every thread inherits it; nothing on Win32.
void BlockStopSignals();

/// Runs the service until it is stopped; returns the process exit code.
int RunService(const ServiceDefinition& service);

/// Ends the process at once, without running static destructors that
/// detached threads may still be using.
[[noreturn]] void EndProcess(int exitCode);

}  // namespace quorvex
