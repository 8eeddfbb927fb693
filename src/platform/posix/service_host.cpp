// POSIX host: the service runs in the foreground, as systemd expects of a
// simple unit. No signal handler is installed: the stop signals are blocked
// in every thread from the program's first step on and taken by sigwait on
// the main thread, so the stop work runs on an ordinary thread and never
// inside a handler, and a stop during the start waits for the start to end.

#include "platform/service_host.h"

#include "platform/files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <cstdint>
#include <optional>
#include <string_view>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvex {
namespace {

/// The signals that stop the service, and the one that is ignored.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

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
  // systemctl must not inherit the stop signals held back here.
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return;
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  const int spawned = ::posix_spawnp(&pid, "systemctl", nullptr, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

/// Sessions hold two descriptors each; the soft limit is often far below
/// what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "quorvex: getrlimit(RLIMIT_NOFILE) failed: %s\n", std::strerror(errno));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // Not fatal: the relay runs on, but sessions beyond the soft limit find no
  // descriptor and end with their usual log lines.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    std::fprintf(stderr, "quorvex: setrlimit(RLIMIT_NOFILE) failed, descriptors stay at %llu: %s\n",
                 static_cast<unsigned long long>(soft), std::strerror(errno));
}

/// Bytes of the UTF-8 sequence `lead` starts; 0 for a byte no sequence
/// starts with.
std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF5) return 4;
  return 0;
}

/// Whether `text` is well-formed UTF-8; systemd ignores a unit line that
/// is not.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = Utf8Length(lead);
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

/// The executable's path as the first word of a unit's command line:
/// double-quoted for the blanks, with the specifier sign doubled so that
/// systemd expands nothing. systemd refuses an executable whose name holds
/// a quote, a backslash or a control character however it is escaped, and
/// ignores a line that is not UTF-8: for those, nothing.
std::optional<std::string> UnitExecutableWord(const std::string& path) {
  if (!IsUtf8(path)) return std::nullopt;
  std::string word = "\"";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\') return std::nullopt;
    if (c == '%') word += c;
    word += c;
  }
  return word + '"';
}

/// Writes `text` as the whole content of `path`; false with errno set.
bool WriteWholeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

bool InstallService(const ServiceDefinition& service, std::string& message) {
  const std::string path = UnitPath(service);
  const std::string executable = ExecutablePath();
  const std::optional<std::string> command = UnitExecutableWord(executable);
  if (!command) {
    message = "Service " + service.name + " could not be installed: systemd cannot run " + executable +
              " (a quote, a backslash, a control character or text that is not UTF-8 in the path)";
    return false;
  }
  // [Install] lets an administrator enable the unit; installing it enables
  // and starts nothing.
  const std::string unit = "[Unit]\nDescription=" + service.displayName +
                           "\n\n[Service]\nType=simple\nExecStart=" + *command +
                           "\nKillSignal=SIGTERM\n\n[Install]\nWantedBy=multi-user.target\n";
  if (!WriteWholeFile(path, unit)) {
    message = "Service " + service.name + " could not be installed: cannot write " + path + ": " +
              std::strerror(errno);
    return false;
  }
  ReloadSystemd();
  message = "Service " + service.name + " installed successfully (" + path + ")";
  return true;
}

bool UninstallService(const ServiceDefinition& service, std::string& message) {
  std::string path = UnitPath(service);
  if (::unlink(path.c_str()) != 0) {
    message = "Service " + service.name + " could not be uninstalled: cannot remove " + path + ": " +
              std::strerror(errno);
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

void BlockStopSignals() {
  sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

int RunService(const ServiceDefinition& service) {
  // Already blocked by the program's first step; blocked again here for a
  // caller that skipped it. Still before any thread exists, so every
  // thread inherits the mask.
  BlockStopSignals();
  sigset_t stopSignals = StopSignals();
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
