#include "service/quorvex_srv.h"

#include "log/activity_log.h"
#include "platform/event_log.h"
#include "platform/log_guard.h"

namespace quorvex {

void TQuorvexSrv::QuorvexSrvStart(bool& Started) {
  // Failure leaves later lines unwritten; the start goes on regardless.
  CreateNamedGuard(LogGuardName);

  RelaySettings settings = ReadRelaySettings(SettingsFilePath());
  Inport = settings.Inport;
  Outport = settings.Outport;
  Remotehost = settings.Remotehost;
  Knownhosts = settings.Knownhosts;
  MaxSessions = settings.MaxSessions;

  WriteLog("SUCCESS: Quorvex V1.00 started");
  ActiveSessions = 0;

  Listener = std::make_shared<TListenThread>(*this, settings);
  if (!TListenThread::Start(Listener)) WriteLog("ERROR: Cannot create listener thread");
  // The IPv6 port is an addition: whatever becomes of it, the listener
  // above serves IPv4 as it would alone.
  ListenerIPv6.reset();
  if (settings.ListenIPv6 == 1) {
    ListenerIPv6 = std::make_shared<TListenThread>(*this, settings, AddressFamily::IPv6);
    if (!TListenThread::Start(ListenerIPv6)) WriteLog("ERROR: Cannot create IPv6 listener thread");
  }
  WriteLog("SUCCESS: Listener UP");
  Started = true;
}

void TQuorvexSrv::QuorvexSrvStop(bool& Stopped) {
  if (Listener) Listener->Terminate();
  if (ListenerIPv6) ListenerIPv6->Terminate();
  SocketLayerShutdown();
  // Each listener started the socket layer, and Winsock stops only once
  // every start-up has been matched.
  if (ListenerIPv6) SocketLayerShutdown();
  WriteLog("TCP Quorvex V1.00 was stopped");
  Stopped = true;
}

ServiceDefinition TQuorvexSrv::Definition() {
  return {"QuorvexSrv", "TCPQuorvex", [this](bool& started) { QuorvexSrvStart(started); },
          [this](bool& stopped) { QuorvexSrvStop(stopped); }};
}

TQuorvexSrv::~TQuorvexSrv() { CloseEventLog(); }

}  // namespace quorvex
