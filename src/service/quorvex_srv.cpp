#include "service/quorvex_srv.h"

#include "log/activity_log.h"
#include "platform/log_guard.h"
#include "platform/terminal.h"
#include "platform/thread.h"

namespace quorvex {

void TQuorvexSrv::QuorvexSrvStart(bool& Started) {
  // Failure leaves later lines unwritten; the start goes on regardless.
  CreateNamedGuard(LogGuardName);
  // A person running the relay in a terminal sees what it logs; under a
  // service manager standard error is no terminal and nothing changes.
  EchoLogToStandardError(StandardErrorIsTerminal());

  RelaySettings settings = ReadRelaySettings(SettingsFilePath());
  Slots.MaxSessions = settings.MaxSessions;

  WriteLog("SUCCESS: Quorvex V1.00 started");
  Slots.ActiveSessions = 0;

  Listener = std::make_shared<TListenThread>(Slots, settings, AddressFamily::IPv4, [] { ListenerFailed(); });
  if (!TListenThread::Start(Listener)) {
    WriteLog("ERROR: Cannot create listener thread");
    ListenerFailed();
  }
  // The IPv6 port is an addition: whatever becomes of it, the listener
  // above serves IPv4 as it would alone, and the service runs on.
  ListenerIPv6.reset();
  if (settings.ListenIPv6 == 1) {
    ListenerIPv6 = std::make_shared<TListenThread>(Slots, settings, AddressFamily::IPv6);
    if (!TListenThread::Start(ListenerIPv6)) WriteLog("ERROR: Cannot create IPv6 listener thread");
  }
  WriteLog("SUCCESS: Listener UP");
  Started = true;
}

void TQuorvexSrv::ListenerFailed() {
  // A service that cannot serve its port must not look like one that
  // runs: it stops, through the stop handler, with a failure the service
  // manager sees. The error line in the log says what failed.
  WriteStandardError("quorvex: the listener could not be set up (see " + LogFilePath() +
                     "): the service stops with exit code " + std::to_string(ListenerFailedExitCode) + "\n");
  RequestServiceStop(ListenerFailedExitCode);
}

void TQuorvexSrv::QuorvexSrvStop(bool& Stopped) {
  if (Listener) Listener->Terminate();
  if (ListenerIPv6) ListenerIPv6->Terminate();
  SocketLayerShutdown();
  // Each listener started the socket layer, and Winsock stops only once
  // every start-up has been matched.
  if (ListenerIPv6) SocketLayerShutdown();
  WriteLog("TCP Quorvex V1.00 was stopped");
  // Sessions cut by the shutdown write their closing lines as they unwind;
  // they get a moment for it here, before the host reports the stop or
  // ends the process, either of which may end the process at once.
  for (int waited = 0; Slots.ActiveSessions > 0 && waited < SessionDrainMs; waited += 10) SleepMilliseconds(10);
  Stopped = true;
}

ServiceDefinition TQuorvexSrv::Definition() {
  return {"QuorvexSrv", "TCPQuorvex",
          "Relays TCP connections from admitted clients on one port to the first reachable of a list of "
          "backends.",
          [this](bool& started) { QuorvexSrvStart(started); }, [this](bool& stopped) { QuorvexSrvStop(stopped); }};
}

}  // namespace quorvex
