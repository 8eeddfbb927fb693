#pragma once

#include "platform/service_host.h"
#include "relay/listen_thread.h"
#include "relay/session_slots.h"
#include "service/settings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvex {

/// The exit code of a service whose listener could not be set up: the
/// process's on POSIX, the service-specific one on Win32.
inline constexpr int ListenerFailedExitCode = 1;

/// How long the stop lets sessions cut by it write their closing lines.
inline constexpr int SessionDrainMs = 1000;

/// The service object: the live-session count the listener and sessions
/// share, the listeners, and the start and stop handlers the host calls.
class TQuorvexSrv {
public:
  /// MaxSessions and ActiveSessions, shared with the listeners and sessions.
  SessionSlots Slots;

  /// The listener of the latest start; it may have ended on its own.
  std::shared_ptr<TListenThread> Listener;
  /// The IPv6 listener of the latest start with ListenIPv6=1, beside the
  /// other and sharing its slots; none otherwise.
  std::shared_ptr<TListenThread> ListenerIPv6;

  /// Prepares the log, reads the settings and starts the listener.
  void QuorvexSrvStart(bool& Started);

  /// Stops the listener and shuts the socket layer down, then gives the
  /// sessions up to SessionDrainMs to write their closing lines.
  void QuorvexSrvStop(bool& Stopped);

  /// Registration and handlers of this service for the host.
  ServiceDefinition Definition();

private:
  /// A listener that cannot serve the port ends the service with a failure.
  static void ListenerFailed();
};

}  // namespace quorvex
