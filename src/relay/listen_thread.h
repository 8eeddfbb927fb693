#pragma once

#include "platform/sockets.h"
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
/// caps it there). With a backlog of 5, sixteen clients connecting at once
/// overflow the queue and each dropped SYN costs its client a second.
inline constexpr int ListenBacklog = 0x7fffffff;

/// Owns the listening port: accepts clients, admits them by the admission
/// list and the session limit, and starts a session for each admitted one.
class TListenThread {
public:
  TListenThread(SessionSlots& service, std::int32_t Inport, std::int32_t Outport,
                std::string Remotehost, std::string Knownhosts);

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
  void Serve(SocketHandle client, const std::string& clientAddress);
  static void Refuse(SocketHandle client);

  SessionSlots& service_;
  SocketHandle listenSocket_ = InvalidSocket;
  std::int32_t Inport;
  std::int32_t Outport;
  std::string Remotehost;
  std::string Knownhosts;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint16_t> boundPort_{0};
};

}  // namespace quorvex
