#pragma once

#include "platform/sockets.h"
#include "relay/proxy_header.h"
#include "relay/relay_settings.h"
#include "relay/session_record.h"
#include "relay/session_slots.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvex {

/// Most bytes one receive takes, and so most a direction ever holds: the
/// size of a step once a step of the first size has come back full.
inline constexpr std::size_t RelayBufferSize = 65536;

/// A direction's steps until one comes back full. Requests, replies and
/// short sessions never fill it, and keep the cost of a step of this size
/// (docs/design.md, "Step sizes").
inline constexpr std::size_t FirstStepSize = 32768;

/// Small stacks keep thousands of idle session threads cheap: an idle
/// session has touched two pages of its stack (see docs/design.md).
inline constexpr std::size_t SessionStackSize = 16 * 1024;

/// One admitted client: connects to the first remote that accepts, relays
/// bytes both ways, each direction until its source ends (an orderly end is
/// passed on, a reset or failure of either side ends both), then gives back
/// its slot. Owns both sockets and disposes of itself when its run ends.
class TClientThread {
public:
  /// Takes over the non-blocking `clientSocket`; the slot in `slots` must already be taken.
  /// `record`, when the rule keeps one, is the session's entry in its
  /// rule's activity, which the session ends.
  ///
  /// With `balancer`, the far end of a connection from an AcceptProxyFrom
  /// network, the session holds no slot but one of its rule's header waits
  /// (taken by the caller, given back by the session), and its run first
  /// reads the PROXY header, then admits the client the header names as
  /// the listener admits any other.
  TClientThread(SessionSlots& slots, OwnedSocket clientSocket, std::shared_ptr<const SessionSettings> settings,
                std::string clientAddress, std::shared_ptr<SessionRecord> record = {},
                std::optional<SocketEndpoint> balancer = {});
  /// The same with settings of its own, for a session made without a rule.
  TClientThread(SessionSlots& slots, OwnedSocket clientSocket, SessionSettings settings, std::string clientAddress)
      : TClientThread(slots, std::move(clientSocket), std::make_shared<const SessionSettings>(std::move(settings)),
                      std::move(clientAddress)) {}
  ~TClientThread();
  TClientThread(const TClientThread&) = delete;
  TClientThread& operator=(const TClientThread&) = delete;

  /// Runs the session on a thread of its own, and then `afterwards` on that
  /// thread once the session is disposed of. False when no thread could be
  /// created: the session is then disposed of, its client shut down and
  /// closed, and the slot is still the caller's to give back.
  static bool Start(std::unique_ptr<TClientThread> session, std::function<void()> afterwards = {});

  /// Runs the session to its end on the calling thread and disposes of it.
  static void Run(std::unique_ptr<TClientThread> session);

  /// The session's run, on the calling thread.
  void Execute();

private:
  /// Execute, with a failure midway ending the session as a failed one.
  void ExecuteGuarded();
  /// How the walk down the remote list ended.
  enum class Connect { Connected, NoRemote, Stopped, ClientGone };
  /// Walks the remote list; on success `remoteName` is the remote as the
  /// established line names it.
  Connect ConnectToRemote(std::string& remoteName);
  void EndWithoutRemote(SessionEnd cause);
  /// Reads the balancer's PROXY header and admits the client it declares;
  /// false when the connection was closed instead (an invalid or missing
  /// header, the client refused, or the stop).
  bool TakeProxyHeader();
  /// Gives back the header wait, once.
  void EndHeaderWait();
  /// Every line the session writes goes through here, with its rule's
  /// suffix.
  void WriteSessionLog(const std::string& line) const;
  /// The PROXY header SendProxy asks for, naming this session's client;
  /// empty when none is to be sent.
  std::string ProxyHeaderToSend() const;
  /// What the closing line adds with LogSessionDetails=1; nothing without.
  std::string ClosingDetails(SessionEnd end) const;
  /// Ends the session's record, once, with what ended it.
  void EndRecord(SessionEnd end);

  SessionSlots& slots_;
  bool slotGivenBack_ = false;  ///< so that a session that fails midway gives it back once
  OwnedSocket clientSocket_;
  OwnedSocket remoteSocket_;
  std::shared_ptr<const SessionSettings> settings_;  ///< shared with the rule's other sessions
  std::string clientAddress_;
  std::shared_ptr<SessionRecord> record_;
  /// What a session from an AcceptProxyFrom network knows of how it came;
  /// apart, so that every other session (each held one costs its size)
  /// carries only the pointer.
  struct ProxiedArrival {
    SocketEndpoint balancer;  ///< the balancer's end of the connection
    /// The balancer's address, once its header has named another client:
    /// the established line gives it after the client's.
    std::string viaAddress;
    /// A PROXY header's declared client and where it connected to, which
    /// SendProxy passes on in place of the balancer's connection.
    std::optional<ProxyHeader> declared;
  };
  std::unique_ptr<ProxiedArrival> proxied_;
  bool headerWaitHeld_ = false;
};

}  // namespace quorvex
