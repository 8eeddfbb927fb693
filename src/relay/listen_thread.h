#pragma once

#include "platform/sockets.h"
#include "relay/relay_settings.h"
#include "relay/session_slots.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvex {

/// Pause after an accept failure that would only repeat at once (out of
/// descriptors, buffers or memory), so the loop cannot spin and flood the log.
inline constexpr int AcceptFailurePauseMs = 100;

/// Backlog of the listening socket: as deep as the platform allows (listen()
/// caps it there), so a burst of clients connecting at once is never
/// dropped (see docs/design.md).
inline constexpr int ListenBacklog = 0x7fffffff;

/// Owns the listening port: accepts clients, admits them by the admission
/// list and the session limit, and starts a session for each admitted one.
class TListenThread {
public:
  /// Sessions take their slots from `slots`; MaxSessions is read there, not
  /// from `settings`.
  TListenThread(SessionSlots& slots, RelaySettings settings);

  /// Runs the listener on a thread of its own; the thread keeps the object
  /// alive until its run ends. False when no thread could be created.
  static bool Start(std::shared_ptr<TListenThread> listener);

  /// Asks the run to end. Safe, and without effect, once it has ended.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }

  /// True once the run has ended.
  bool Finished() const { return finished_; }

  /// The port the listening socket bound (the system's pick for an Inport
  /// whose low 16 bits are 0); 0 until the bind has succeeded.
  std::uint16_t BoundPort() const { return boundPort_; }

  /// The listener's run, on the calling thread.
  void Execute();

private:
  bool SetUp();
  /// Takes one client off the accept queue and serves or refuses it.
  void AcceptOne();
  void Serve(OwnedSocket client, const std::string& clientAddress);

  SessionSlots& slots_;
  RelaySettings settings_;
  OwnedSocket listenSocket_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint16_t> boundPort_{0};
};

}  // namespace quorvex
