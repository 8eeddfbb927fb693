#pragma once

#include "platform/service_host.h"
#include "relay/listen_thread.h"
#include "relay/session_slots.h"
#include "service/settings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvex {

/// The service object: its settings, the live-session count the listener
/// and sessions share, and the start and stop handlers the host calls.
class TQuorvexSrv : public SessionSlots {
public:
  std::int32_t Inport = 0;
  std::int32_t Outport = 0;
  std::string Remotehost;
  std::string Knownhosts;
  // MaxSessions and ActiveSessions come from SessionSlots.

  /// The listener of the latest start; it may have ended on its own.
  std::shared_ptr<TListenThread> Listener;
  /// The IPv6 listener of the latest start with ListenIPv6=1, beside the
  /// other and sharing its slots; none otherwise.
  std::shared_ptr<TListenThread> ListenerIPv6;

  /// Prepares the log, reads the settings and starts the listener.
  void QuorvexSrvStart(bool& Started);

  /// Stops the listener and shuts the socket layer down; waits for no thread.
  void QuorvexSrvStop(bool& Stopped);

  /// Registration and handlers of this service for the host.
  ServiceDefinition Definition();

  ~TQuorvexSrv();
};

}  // namespace quorvex
