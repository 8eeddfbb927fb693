// Win32 host: a small service layer over the service control manager. The
// dispatcher (the main thread, inside StartServiceCtrlDispatcher) only
// queues control codes; the service thread runs the start handler and, on
// the stop control, the stop handler (and on the parameter-change control
// the reload handler, one at a time with the others); the service main reports the service
// stopped once that thread has ended, so every line the stop writes is in
// the log before the service manager may end the process.

#include "platform/service_host.h"

#include "platform/event_log.h"
#include "platform/terminal.h"

#include "platform/files.h"
#include "platform/win32/windows_headers.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvex {
namespace {

/// Every status report tells the service manager to allow this long for
/// the next one.
constexpr DWORD kWaitHintMs = 5000;

/// Control codes on their way from ControlEntry to the service thread.
class ControlQueue {
public:
  void Push(DWORD control) {
    {
      std::lock_guard lock(mutex_);
      controls_.push_back(control);
    }
    ready_.notify_one();
  }

  DWORD Pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !controls_.empty(); });
    DWORD control = controls_.front();
    controls_.pop_front();
    return control;
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DWORD> controls_;
};

/// What the service main, the service thread and ControlEntry share.
struct ServiceState {
  const ServiceDefinition* definition = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex statusMutex;
  SERVICE_STATUS status{};
  ControlQueue controls;
  std::atomic<int> requestedExitCode{0};  ///< of the latest RequestServiceStop
  DWORD exitCode = 0;                     ///< the service's outcome, once it has stopped
};

ServiceState& State() {
  static auto* state = new ServiceState;  // never destroyed: the dispatcher may still call in
  return *state;
}

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

/// `specificExitCode`, when not 0, is reported as the service's own code
/// under ERROR_SERVICE_SPECIFIC_ERROR.
void ReportStatus(DWORD currentState, DWORD exitCode = NO_ERROR, DWORD specificExitCode = 0) {
  ServiceState& state = State();
  std::lock_guard lock(state.statusMutex);
  SERVICE_STATUS& status = state.status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = currentState;
  // Nothing is accepted while a start or stop is pending; pause and
  // continue never are.
  status.dwControlsAccepted =
      currentState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE : 0;
  status.dwWin32ExitCode = specificExitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : exitCode;
  status.dwServiceSpecificExitCode = specificExitCode;
  status.dwCheckPoint = IsPending(currentState) ? status.dwCheckPoint + 1 : 0;
  status.dwWaitHint = kWaitHintMs;
  ::SetServiceStatus(state.statusHandle, &status);
}

void ReportCurrentStatus() {
  ServiceState& state = State();
  std::lock_guard lock(state.statusMutex);
  ::SetServiceStatus(state.statusHandle, &state.status);
}

/// Called by the dispatcher for every control request; hands the code to
/// the service thread and returns at once.
void WINAPI ControlEntry(DWORD control) { State().controls.Push(control); }

/// Runs the handlers; ends with the service's own exit code, 0 unless the
/// service asked for its stop.
DWORD WINAPI ServiceThread(void*) {
  const ServiceDefinition& service = *State().definition;
  bool started = false;
  service.onStart(started);
  if (!started) {
    // Never reported running: the service manager sees a start that failed,
    // with the service's own code.
    const auto exitCode = static_cast<DWORD>(State().requestedExitCode.load());
    ReportStatus(SERVICE_STOP_PENDING);
    bool stopped = true;
    service.onStop(stopped);
    return exitCode != 0 ? exitCode : 1;
  }
  ReportStatus(SERVICE_RUNNING);
  for (;;) {
    DWORD control = State().controls.Pop();
    if (control == SERVICE_CONTROL_STOP) {
      // Read before the stop: only a request made while the service ran
      // is its outcome.
      const auto exitCode = static_cast<DWORD>(State().requestedExitCode.load());
      ReportStatus(SERVICE_STOP_PENDING);
      bool stopped = true;
      service.onStop(stopped);
      if (stopped) return exitCode;
      ReportStatus(SERVICE_RUNNING);
    } else if (control == SERVICE_CONTROL_SHUTDOWN) {
      // The system is going down: no handler runs, the process just ends.
      return 0;
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
      ReportCurrentStatus();
    } else if (control == SERVICE_CONTROL_PARAMCHANGE) {
      // A stop the service asked for comes first: a reload then serves nobody.
      if (State().requestedExitCode.load() == 0 && service.onReload) service.onReload();
    }
  }
}

/// Called by the service manager on a thread of the dispatcher's.
void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
  ServiceState& state = State();
  const ServiceDefinition& service = *state.definition;
  state.statusHandle = ::RegisterServiceCtrlHandlerA(service.name.c_str(), ControlEntry);
  if (state.statusHandle == nullptr) return;  // no way left to tell the service manager anything
  // The start request names the service it means, letters in any case.
  if (argc > 0 && argv[0] != nullptr && ::lstrcmpiA(argv[0], service.name.c_str()) != 0) {
    ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_DOES_NOT_EXIST);
    return;
  }
  ReportStatus(SERVICE_START_PENDING);
  win32::ScopedKernelHandle thread(::CreateThread(nullptr, 0, ServiceThread, nullptr, 0, nullptr));
  if (!thread) {
    ReportStatus(SERVICE_STOPPED, ::GetLastError());
    return;
  }
  ::WaitForSingleObject(thread.Get(), INFINITE);
  // A service that stopped itself says why, so that `sc query` shows it
  // and the service manager's recovery actions apply.
  DWORD specificExitCode = 0;
  if (!::GetExitCodeThread(thread.Get(), &specificExitCode)) specificExitCode = 0;
  state.exitCode = specificExitCode;
  ReportStatus(SERVICE_STOPPED, NO_ERROR, specificExitCode);
}

std::string FileName(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

/// Started by hand instead of by the service manager: one error entry in the
/// event log, under the executable's file name, and no window.
void ReportNoServiceManager(const ServiceDefinition& service, DWORD error) {
  std::string source = FileName(ExecutablePath());
  std::string message = "Cannot connect to the service manager: " + win32::SystemErrorText(error) + ". " +
                        source + " runs as the service " + service.name +
                        ": register it with /INSTALL and start it from the service manager.";
  HANDLE eventLog = ::RegisterEventSourceA(nullptr, source.c_str());
  if (eventLog == nullptr) return;
  const char* strings[] = {message.c_str()};
  ::ReportEventA(eventLog, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(eventLog);
}

std::string Failure(const ServiceDefinition& service, const char* what, DWORD error) {
  return "Service " + service.name + " could not be " + what + ": " + win32::SystemErrorText(error);
}

/// Where the event log looks up the message file of a source of the
/// Application log.
std::string EventSourceKey(const ServiceDefinition& service) {
  return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + service.name;
}

/// Names this executable's message table as the text of the service's
/// event-log entries, for all three entry types the service writes.
LONG AddEventSource(const ServiceDefinition& service) {
  HKEY created = nullptr;
  LONG result = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, EventSourceKey(service).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &created, nullptr);
  if (result != ERROR_SUCCESS) return result;
  win32::ScopedRegistryKey key(created);
  std::string path = ExecutablePath();
  result = ::RegSetValueExA(key.Get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(path.c_str()), static_cast<DWORD>(path.size() + 1));
  if (result != ERROR_SUCCESS) return result;
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  return ::RegSetValueExA(key.Get(), "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                          sizeof types);
}

/// A source that was never registered (an older install) is no failure.
LONG RemoveEventSource(const ServiceDefinition& service) {
  LONG result = ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, EventSourceKey(service).c_str());
  return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

/// The command line the registration runs: the path alone, without
/// arguments; quoted when it holds a blank, or the service manager would
/// try to start each word of it in turn.
std::string RegisteredCommand() {
  std::string path = ExecutablePath();
  if (path.find(' ') != std::string::npos) path = '"' + path + '"';
  return path;
}

/// The command line a registration runs; nothing when it cannot be read.
std::optional<std::string> CommandOf(SC_HANDLE registered) {
  DWORD needed = 0;
  ::QueryServiceConfigA(registered, nullptr, 0, &needed);
  if (needed == 0) return std::nullopt;
  // DWORDs, so that the structure at the front is aligned.
  std::vector<DWORD> buffer(needed / sizeof(DWORD) + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!::QueryServiceConfigA(registered, config, static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &needed))
    return std::nullopt;
  return std::string(config->lpBinaryPathName ? config->lpBinaryPathName : "");
}

/// Restarts after a failure, as Restart=on-failure does on Linux: 5 s after
/// each one, the count of failures reset after a day without one. Where
/// the service manager knows the flag, a stop with the service's own exit
/// code (a port that cannot be had) counts as a failure too, not only a
/// crash. False when the actions cannot be set; `note` says what is
/// missing when only the flag is unknown (wine's service manager).
bool SetRecovery(SC_HANDLE created, std::string& note) {
  SC_ACTION restart{SC_ACTION_RESTART, 5000};
  SERVICE_FAILURE_ACTIONSA actions{};
  actions.dwResetPeriod = 24 * 60 * 60;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  if (!::ChangeServiceConfig2A(created, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) return false;
  // The flag holds no text, so the wide call takes the same structure;
  // wine's narrow call refuses the level itself (ERROR_INVALID_PARAMETER)
  // where the wide one asks the service manager.
  SERVICE_FAILURE_ACTIONS_FLAG onStops{TRUE};
  if (::ChangeServiceConfig2W(created, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onStops)) return true;
  const DWORD error = ::GetLastError();
  if (error != ERROR_INVALID_LEVEL) return false;
  note = " (the service manager does not know the flag that counts a stop with the service's own exit code as a "
         "failure: " + win32::SystemErrorText(error) + "; it restarts the service after a crash only)";
  return true;
}

}  // namespace

bool InstallService(const ServiceDefinition& service, std::string& message) {
  win32::ScopedServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    message = Failure(service, "installed", ::GetLastError());
    return false;
  }
  const std::string path = RegisteredCommand();
  // No group, no dependencies, no account: the local system account. A
  // restart among the failure actions needs the right to start it.
  win32::ScopedServiceHandle created(::CreateServiceA(
      manager.Get(), service.name.c_str(), service.displayName.c_str(),
      SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | SERVICE_START | DELETE,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
      nullptr, nullptr, nullptr));
  if (!created) {
    message = Failure(service, "installed", ::GetLastError());
    return false;
  }
  // The text the Services console shows beside the name.
  std::string description = service.description;
  SERVICE_DESCRIPTIONA describing{description.data()};
  if (!::ChangeServiceConfig2A(created.Get(), SERVICE_CONFIG_DESCRIPTION, &describing)) {
    message = Failure(service, "installed", ::GetLastError()) + " (its description)";
    ::DeleteService(created.Get());
    return false;
  }
  std::string recoveryNote;
  if (!SetRecovery(created.Get(), recoveryNote)) {
    message = Failure(service, "installed", ::GetLastError()) + " (its failure actions)";
    ::DeleteService(created.Get());
    return false;
  }
  // Both or neither: a service whose entries have no text is not installed.
  if (LONG result = AddEventSource(service); result != ERROR_SUCCESS) {
    message = Failure(service, "installed", static_cast<DWORD>(result)) + " (event source " +
              EventSourceKey(service) + ")";
    ::DeleteService(created.Get());
    RemoveEventSource(service);
    return false;
  }
  message = "Service " + service.name + " installed successfully" + recoveryNote;
  return true;
}

bool UninstallService(const ServiceDefinition& service, std::string& message) {
  win32::ScopedServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    message = Failure(service, "uninstalled", ::GetLastError());
    return false;
  }
  win32::ScopedServiceHandle existing(
      ::OpenServiceA(manager.Get(), service.name.c_str(), SERVICE_QUERY_CONFIG | DELETE));
  if (!existing) {
    message = Failure(service, "uninstalled", ::GetLastError());
    return false;
  }
  // A registration that runs another executable is another installation's,
  // as it is to /INSTALL: only that executable removes it.
  const std::optional<std::string> command = CommandOf(existing.Get());
  if (!command) {
    message = Failure(service, "uninstalled", ::GetLastError()) + " (reading its registration)";
    return false;
  }
  if (::lstrcmpiA(command->c_str(), RegisteredCommand().c_str()) != 0) {
    message = "Service " + service.name + " could not be uninstalled: it runs another executable, " + *command +
              "; remove it with /UNINSTALL from the executable it runs";
    return false;
  }
  if (!::DeleteService(existing.Get())) {
    message = Failure(service, "uninstalled", ::GetLastError());
    return false;
  }
  if (LONG result = RemoveEventSource(service); result != ERROR_SUCCESS) {
    message = "Service " + service.name + " was uninstalled, but its event source " + EventSourceKey(service) +
              " could not be removed: " + win32::SystemErrorText(static_cast<DWORD>(result));
    return false;
  }
  message = "Service " + service.name + " uninstalled successfully";
  return true;
}

bool ReloadService(const ServiceDefinition& service, std::string& message) {
  win32::ScopedServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    message = Failure(service, "reloaded", ::GetLastError());
    return false;
  }
  win32::ScopedServiceHandle existing(
      ::OpenServiceA(manager.Get(), service.name.c_str(), SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!existing || !::ControlService(existing.Get(), SERVICE_CONTROL_PARAMCHANGE, &status)) {
    message = Failure(service, "reloaded", ::GetLastError());
    return false;
  }
  message = "Service " + service.name + " asked to reload its settings; its log says what came of it";
  return true;
}

void ReportOutcome(const std::string& message, bool success) {
  std::string caption = FileName(ExecutablePath());
  UINT style = MB_OK | MB_SETFOREGROUND | (success ? MB_ICONINFORMATION : MB_ICONERROR);
  if (::MessageBoxA(nullptr, message.c_str(), caption.c_str(), style) > 0) return;
  // No desktop to show the box on (a remote shell, or no display at all):
  // the outcome goes to the standard error stream instead.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

// The service manager stops the service by a control, never by a signal.
void BlockStopSignals() {}

int RunService(const ServiceDefinition& service) {
  State().definition = &service;
  std::string name = service.name;
  SERVICE_TABLE_ENTRYA table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped.
  if (::StartServiceCtrlDispatcherA(table)) return static_cast<int>(State().exitCode);
  DWORD error = ::GetLastError();
  ReportNoServiceManager(service, error);
  return static_cast<int>(error);
}

void RequestServiceStop(int exitCode) {
  State().requestedExitCode = exitCode;
  // Taken by the service thread like a stop from the service manager.
  State().controls.Push(SERVICE_CONTROL_STOP);
}

void ReportFailedStart(const std::string& line) {
  WriteStandardError(line);
  std::string entry = line;
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
  WriteEventLogEntry(EventType::Error, entry);
}

void EndProcess(int exitCode) { ::ExitProcess(static_cast<UINT>(exitCode)); }

}  // namespace quorvex
