// POSIX host: the service runs in the foreground, as systemd expects of a
// simple unit. No signal handler is installed: the stop signals and SIGHUP
// (a reload) are blocked in every thread from the program's first step on
// and taken by sigwait on the main thread, so the stop and reload work runs
// on an ordinary thread and never inside a handler, one at a time, and a
// stop during the start or a reload waits for it to end.

#include "platform/service_host.h"

#include "platform/files.h"
#include "platform/posix/read_file.h"
#include "platform/terminal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quorvex {
namespace {

/// The signals that stop the service, and SIGHUP, which asks for a reload.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

const char* const kUnitDirectory = "/etc/systemd/system/";

/// The unit's descriptor limit: two descriptors a session, and a session is
/// a thread too, so the system's thread limits (32,768 with the kernel's
/// default pid_max) bound the sessions one process can hold long before
/// this does. It is systemd's own default hard limit, so the unit never
/// gives the relay less than a default system would; where the system caps
/// a process lower, systemd sets the highest limit it can instead.
constexpr const char* kUnitDescriptorLimit = "524288";

std::string UnitPath(const ServiceDefinition& service) {
  return kUnitDirectory + service.name + ".service";
}

/// Whether systemd runs the machine: only then is there a manager to tell
/// about unit changes.
bool SystemdRuns() {
  struct stat st{};
  return ::stat("/run/systemd/system", &st) == 0;
}

/// Runs `arguments` (the program looked up in PATH) and waits for it; its
/// exit code, or -1 when it could not be run or did not exit. With
/// `output`, that gets what it wrote to standard output.
int RunCommand(std::initializer_list<const char*> arguments, std::string* output = nullptr) {
  std::vector<std::string> words(arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The command must not inherit the stop signals held back here.
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return -1;
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  int pipeEnds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      ::posix_spawnattr_destroy(&attributes);
      return -1;
    }
    ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  }
  pid_t pid;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (output != nullptr) {
    ::close(pipeEnds[1]);
    char buffer[256];
    for (;;) {
      const ssize_t n = spawned == 0 ? ::read(pipeEnds[0], buffer, sizeof buffer) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A MainPID is a few digits: more is not what was asked for.
      if (output->size() < 4096) output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Tells a running systemd that the unit files changed; without systemd
/// there is nobody to tell.
void ReloadSystemd() {
  if (SystemdRuns()) RunCommand({"systemctl", "daemon-reload"});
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

/// A path as one word of a unit's line: double-quoted for the blanks, with
/// the specifier sign doubled so that systemd expands nothing. systemd
/// refuses an executable whose name holds a quote, a backslash or a
/// control character however it is escaped, and ignores a line that is not
/// UTF-8: for those, nothing.
std::optional<std::string> UnitPathWord(const std::string& path) {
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

/// Whether `path` is `folder` or lies beneath it.
bool IsWithin(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

/// The unit for this executable. The hardening leaves every feature
/// working: the relay runs as root, keeps only the capability to bind ports
/// below 1024, and may write only the folder its log lives in. A private
/// /tmp or a hidden /home would hide an executable kept there, so those
/// two depend on where it is.
std::string UnitText(const ServiceDefinition& service, const std::string& command, const std::string& folder,
                     const std::string& folderWord) {
  const bool inTemp = IsWithin(folder, "/tmp") || IsWithin(folder, "/var/tmp");
  const bool inHome = IsWithin(folder, "/home") || IsWithin(folder, "/root") || IsWithin(folder, "/run/user");
  std::string unit = "[Unit]\nDescription=" + service.displayName + "\nDocumentation=man:quorvex(8)\n\n";
  // notify: systemd takes the service as started once it says READY=1, which
  // it does only with every port listening, so a start that fails fails.
  unit += "[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + command + "\nExecReload=/bin/kill -HUP $MAINPID\n";
  unit += "KillSignal=SIGTERM\nRestart=on-failure\n";
  // One thread per session: systemd's default caps a service at 15 % of
  // the system's task limit.
  unit += "TasksMax=infinity\nLimitNOFILE=" + std::string(kUnitDescriptorLimit) + "\n";
  // glibc keeps ended threads' stacks for the next ones, and each keeps the
  // pages it touched; without that cache a burst leaves nothing behind and
  // threads start as fast (docs/design.md, "Session threads").
  unit += "Environment=GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0\n";
  unit += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\nNoNewPrivileges=yes\n";
  unit += "ProtectSystem=strict\nReadWritePaths=" + folderWord + "\n";
  unit += std::string("ProtectHome=") + (inHome ? "read-only" : "yes") + "\n";
  if (!inTemp) unit += "PrivateTmp=yes\n";
  unit +=
      "PrivateDevices=yes\nPrivateMounts=yes\nPrivateIPC=yes\n"
      "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\n"
      "ProtectProc=invisible\nProcSubset=pid\nKeyringMode=private\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\nRestrictNamespaces=yes\n"
      "RestrictRealtime=yes\nRestrictSUIDSGID=yes\nLockPersonality=yes\nMemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\nSystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged @resources\nSystemCallErrorNumber=EPERM\n";
  // [Install] lets an administrator enable the unit; installing it enables
  // and starts nothing.
  unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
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

/// A unit file is small: more than this is not one of ours.
constexpr std::size_t kUnitFileMostBytes = 1 << 20;

/// The ExecStart= line of a unit's text, without its line end; empty when
/// it has none.
std::string ExecStartLine(std::string_view unit) {
  for (std::size_t at = 0; at < unit.size();) {
    std::size_t end = unit.find('\n', at);
    if (end == std::string_view::npos) end = unit.size();
    std::string_view line = unit.substr(at, end - at);
    if (line.starts_with("ExecStart=")) return std::string(line);
    at = end + 1;
  }
  return {};
}

/// Removes the links `systemctl enable` made for the unit in the unit
/// directory's .wants, .requires and .upholds folders, as `systemctl
/// disable` does where no systemd runs to ask. False with errno set when
/// one cannot be removed.
bool RemoveUnitLinks(const ServiceDefinition& service) {
  DIR* directory = ::opendir(kUnitDirectory);
  if (directory == nullptr) return errno == ENOENT;
  bool ok = true;
  int error = 0;
  const std::string unitName = service.name + ".service";
  while (dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(".wants") && !name.ends_with(".requires") && !name.ends_with(".upholds")) continue;
    const std::string link = kUnitDirectory + std::string(name) + "/" + unitName;
    struct stat st{};
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
      ok = false;
      error = errno;
    }
  }
  ::closedir(directory);
  errno = error;
  return ok;
}

/// Tells a service manager that waits for it (systemd's Type=notify) how
/// the service stands, by one datagram to the socket $NOTIFY_SOCKET names;
/// without it, nothing. A name starting with "@" is in the abstract
/// namespace.
void NotifyServiceManager(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // The manager's loss is not the service's: a failed send changes nothing.
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
  ::close(fd);
}

/// Set by RunService; where RequestServiceStop sends its wake-up.
std::atomic<bool> hostRunning{false};
pthread_t hostThread;
std::atomic<int> requestedExitCode{0};

}  // namespace

bool InstallService(const ServiceDefinition& service, std::string& message) {
  const std::string path = UnitPath(service);
  const std::string executable = ExecutablePath();
  if (executable.empty()) {
    message = "Service " + service.name + " could not be installed: the executable's own path is unknown";
    return false;
  }
  // The folder the log is written to, "/" for an executable at the root.
  std::string folder = executable.substr(0, executable.rfind('/'));
  if (folder.empty()) folder = "/";
  const std::optional<std::string> command = UnitPathWord(executable);
  const std::optional<std::string> folderWord = UnitPathWord(folder);
  if (!command || !folderWord) {
    message = "Service " + service.name + " could not be installed: systemd cannot run " + executable +
              " (a quote, a backslash, a control character or text that is not UTF-8 in the path)";
    return false;
  }
  // A unit that runs another executable is another installation's: as on
  // Windows, the name is taken. This executable's own unit is written anew.
  if (std::optional<std::string> existing = ReadFileUpTo(path, kUnitFileMostBytes)) {
    const std::string execStart = ExecStartLine(*existing);
    if (execStart != "ExecStart=" + *command) {
      message = "Service " + service.name + " could not be installed: the service exists already, in " + path +
                (execStart.empty() ? std::string(" (no ExecStart=)") : " (" + execStart + ")") +
                "; remove it with /UNINSTALL from the executable it runs";
      return false;
    }
  } else if (errno != ENOENT) {
    message = "Service " + service.name + " could not be installed: cannot read " + path + ": " +
              std::strerror(errno);
    return false;
  }
  if (!WriteWholeFile(path, UnitText(service, *command, folder, *folderWord))) {
    message = "Service " + service.name + " could not be installed: cannot write " + path + ": " +
              std::strerror(errno);
    return false;
  }
  ReloadSystemd();
  message = "Service " + service.name + " installed successfully (" + path + ")";
  return true;
}

bool UninstallService(const ServiceDefinition& service, std::string& message) {
  const std::string path = UnitPath(service);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    message = "Service " + service.name + " could not be uninstalled: cannot remove " + path + ": " +
              std::strerror(errno);
    return false;
  }
  // A unit that runs another executable is another installation's, as it
  // is to /INSTALL: only that executable removes it.
  const std::optional<std::string> command = UnitPathWord(ExecutablePath());
  const std::optional<std::string> existing = ReadFileUpTo(path, kUnitFileMostBytes);
  if (!existing) {
    message = "Service " + service.name + " could not be uninstalled: cannot read " + path + ": " +
              std::strerror(errno);
    return false;
  }
  if (const std::string execStart = ExecStartLine(*existing); !command || execStart != "ExecStart=" + *command) {
    message = "Service " + service.name + " could not be uninstalled: " + path + " runs another executable" +
              (execStart.empty() ? std::string(" (no ExecStart=)") : " (" + execStart + ")") +
              "; remove it with /UNINSTALL from the executable it runs";
    return false;
  }
  // An enabled unit leaves links behind that would point at nothing.
  if (SystemdRuns()) {
    const std::string unitName = service.name + ".service";
    if (RunCommand({"systemctl", "disable", "--quiet", unitName.c_str()}) != 0) {
      message = "Service " + service.name + " could not be uninstalled: systemctl disable " + unitName + " failed";
      return false;
    }
  } else if (!RemoveUnitLinks(service)) {
    message = "Service " + service.name + " could not be uninstalled: cannot remove its links in " +
              kUnitDirectory + ": " + std::strerror(errno);
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    message = "Service " + service.name + " could not be uninstalled: cannot remove " + path + ": " +
              std::strerror(errno);
    return false;
  }
  ReloadSystemd();
  message = "Service " + service.name + " uninstalled successfully";
  return true;
}

bool ReloadService(const ServiceDefinition& service, std::string& message) {
  const std::string unitName = service.name + ".service";
  const std::string failure = "Service " + service.name + " could not be reloaded: ";
  std::string output;
  if (!SystemdRuns() ||
      RunCommand({"systemctl", "show", "--property=MainPID", "--value", unitName.c_str()}, &output) != 0) {
    message = failure + "no service manager to ask (systemctl show " + unitName + " failed)";
    return false;
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  // "0" when the unit does not run, a process number when it does.
  long pid = 0;
  const bool digits = !output.empty() && output.size() <= 10 &&
                      std::all_of(output.begin(), output.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) pid = std::stol(output);
  if (pid <= 0) {
    message = failure + "it does not run";
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
    message = failure + "cannot signal its process " + std::to_string(pid) + ": " + std::strerror(errno);
    return false;
  }
  message = "Service " + service.name + " asked to reload its settings (process " + std::to_string(pid) +
            "); its log says what came of it";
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
  // Not fatal: the relay runs on, but sessions beyond the soft limit find no
  // descriptor and end with their usual log lines.
  if (DescriptorLimitRaise raised = RaiseDescriptorLimit(); !raised.failure.empty())
    std::fprintf(stderr, "quorvex: %s\n", raised.failure.c_str());

  hostThread = ::pthread_self();
  hostRunning = true;
  bool started = false;
  service.onStart(started);
  if (!started) {
    bool stopped = true;
    service.onStop(stopped);
    return requestedExitCode.load() != 0 ? requestedExitCode.load() : 1;
  }
  // Under systemd's Type=notify the unit is started only now, with every
  // port listening.
  NotifyServiceManager("READY=1");

  for (;;) {
    int signal = 0;
    if (sigwait(&stopSignals, &signal) != 0) continue;
    if (signal == SIGTERM || signal == SIGINT) break;
    // SIGHUP. A stop already on its way (the service's own, or a signal
    // sigwait would take next) comes first: a reload then serves nobody.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (requestedExitCode.load() != 0 || sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1)
      continue;
    NotifyServiceManager("RELOADING=1");
    if (service.onReload) service.onReload();
    NotifyServiceManager("READY=1");
  }

  // Read before the stop: only a request made while the service ran is
  // its outcome.
  const int exitCode = requestedExitCode.load();
  NotifyServiceManager("STOPPING=1");
  bool stopped = true;
  service.onStop(stopped);
  return exitCode;
}

void RequestServiceStop(int exitCode) {
  requestedExitCode = exitCode;
  // A stop signal to the host's thread, where sigwait takes it like one
  // from the service manager; it stays pending until that thread waits.
  if (hostRunning) ::pthread_kill(hostThread, SIGTERM);
}

void ReportFailedStart(const std::string& line) { WriteStandardError(line); }

void EndProcess(int exitCode) { ::_exit(exitCode); }

}  // namespace quorvex
