// POSIX host: the service runs in the foreground, as systemd expects of a
// simple unit. No signal handler is installed: the stop signals are blocked
// in every thread and taken by sigwait on the main thread, so the stop work
// runs on an ordinary thread and never inside a handler.

#include "platform/service_host.h"

#include "platform/files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvex {
namespace {

const char* const kUnitDirectory = "/etc/systemd/system/";

std::string UnitPath(const ServiceDefinition& service) {
  return kUnitDirectory + service.name + ".service";
}

/// Tells a running systemd that the unit files changed; without systemd
/// there is nobody to tell.
void ReloadSystemd() {
  struct stat st{};
  if (::stat("/run/systemd/system", &st) != 0) return;
  char systemctl[] = "systemctl";
  char reload[] = "daemon-reload";
  char* argv[] = {systemctl, reload, nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

/// Sessions hold two descriptors each; the soft limit is often far below
/// what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

bool InstallService(const ServiceDefinition& service, std::string& message) {
  std::string path = UnitPath(service);
  std::string unit = "[Unit]\nDescription=" + service.displayName +
                     "\n\n[Service]\nType=simple\nExecStart=" + ExecutablePath() +
                     "\nKillSignal=SIGTERM\n";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << unit;
  file.close();
  if (!file) {
    message = "Service " + service.name + " could not be installed: cannot write " + path;
    return false;
  }
  ReloadSystemd();
  message = "Service " + service.name + " installed successfully (" + path + ")";
  return true;
}

bool UninstallService(const ServiceDefinition& service, std::string& message) {
  std::string path = UnitPath(service);
  if (::unlink(path.c_str()) != 0) {
    message = "Service " + service.name + " could not be uninstalled: cannot remove " + path;
    return false;
  }
  ReloadSystemd();
  message = "Service " + service.name + " uninstalled successfully";
  return true;
}

void ReportOutcome(const std::string& message, bool success) {
  std::fprintf(success ? stdout : stderr, "%s\n", message.c_str());
  std::fflush(success ? stdout : stderr);
}

int RunService(const ServiceDefinition& service) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  // Blocked before any thread exists, so every thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  bool started = false;
  service.onStart(started);

  for (;;) {
    int signal = 0;
    if (sigwait(&stopSignals, &signal) != 0) continue;
    if (signal == SIGTERM || signal == SIGINT) break;
    // SIGHUP: there is nothing to reload; settings are read once per start.
  }

  bool stopped = true;
  service.onStop(stopped);
  return 0;
}

void EndProcess(int exitCode) { ::_exit(exitCode); }

}  // namespace quorvex
