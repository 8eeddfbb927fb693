#pragma once

#include "platform/sockets.h"
#include "relay/client_thread.h"
#include "relay/relay_rule.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvex {

/// Pause after an accept failure that would only repeat at once (out of
/// descriptors, buffers or memory), so the loop cannot spin and flood the log.
inline constexpr int AcceptFailurePauseMs = 100;

/// Backlog of the listening socket: as deep as the platform allows (listen()
/// caps it there), so a burst of clients connecting at once is never
/// dropped (see docs/design.md).
inline constexpr int ListenBacklog = 0x7fffffff;

/// How long a thread that waits for a client, beside others, waits before
/// it goes: long enough to carry a steady stream of clients, short enough
/// that the threads of a burst soon end.
inline constexpr int AcceptingThreadIdleMs = 1000;

/// Most threads waiting at once for the next client, the listener's own
/// included: sixteen clients connecting as fast as they can keep some
/// forty sessions in flight, so this leaves room, and more would only wait
/// in vain, each holding a thread and a descriptor number.
inline constexpr int AcceptingThreadLimit = 128;

/// Descriptors to keep free below the process's limit: every thread that
/// may wait in an accept holds a descriptor number while it waits, and
/// each session it then serves needs two more and one for a log line.
inline constexpr std::uint64_t DescriptorRoom = AcceptingThreadLimit * 4;

/// The listener's thread is one of a kind: a roomier stack than a
/// session's costs nothing that counts.
inline constexpr std::size_t ListenerStackSize = 256 * 1024;

/// Owns the listening port: accepts clients, admits them by the admission
/// list and the session limit, and starts a session for each admitted one.
///
/// The listener's thread accepts, and so do session threads whose session
/// has ended, up to AcceptingThreadLimit: a thread that
/// admits a client while another still waits on the port serves that client
/// itself, so a session starts without a hand-off to another thread. The
/// last thread waiting never serves: it starts the session on a thread of
/// its own and goes on accepting.
///
/// A connection from an AcceptProxyFrom network is handed to its session
/// before admission: the session reads the balancer's PROXY header and
/// admits the client it declares (see docs/design.md), so no accepting
/// thread ever waits for a header.
///
/// A reload that keeps the endpoint switches the listener to the rule's new
/// snapshot, which the clients it accepts from then on are admitted by; one
/// that drops the endpoint lets the listener go.
/// Why a port could not be set up.
struct ListenFailure {
  std::string line;    ///< the log's line ("ERROR: Transport endpoint already in use")
  std::string reason;  ///< the failing call and the system's reason ("bind() failed (98: Address already in use)")
};

class TListenThread : public std::enable_shared_from_this<TListenThread> {
public:
  /// Listens on `endpoint` for `rule`, whose slots, admission and session
  /// settings its sessions use; an IPv6 endpoint takes IPv6 only and
  /// leaves IPv4 to another listener. `onSetUpFailure` is called, on the
  /// listener's thread after its error line, when the port cannot be served
  /// (the socket layer, the socket, the bind or the listen failed) and no
  /// stop was asked for.
  TListenThread(std::shared_ptr<RelayRule> rule, ListenEndpoint endpoint, std::function<void()> onSetUpFailure = {});

  /// Runs the listener on a thread of its own; the thread keeps the object
  /// alive until its run ends. False when no thread could be created.
  static bool Start(std::shared_ptr<TListenThread> listener);

  /// Sets the port up (bound and listening) on the calling thread, without
  /// a line: a reload sets up every new port before it lets anything go.
  /// The failure's words when the port cannot be had, else none. Start
  /// then goes straight to accepting.
  std::optional<ListenFailure> Listen();

  /// The rule snapshot that admits the next client.
  std::shared_ptr<RelayRule> Rule() const;
  /// Admits the clients accepted from now on by `rule`, the new snapshot
  /// of a reload.
  void SwitchRule(std::shared_ptr<RelayRule> rule);

  /// Ends the listener for a reload that drops its endpoint: its accepting
  /// threads leave without a line and the last closes the port; sessions
  /// it started run on.
  void LetGo();

  const ListenEndpoint& Endpoint() const { return endpoint_; }

  /// Asks the run to end. Safe, and without effect, once it has ended.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }

  /// True once the run has ended: no thread waits on the port any more and
  /// it is closed.
  bool Finished() const { return finished_; }

  /// The port the listening socket bound (the system's pick for an Inport
  /// whose low 16 bits are 0); 0 until the bind has succeeded.
  std::uint16_t BoundPort() const { return boundPort_; }

  /// The listener's run, on the calling thread.
  void Execute();

private:
  /// Sets the port up; the failure when it cannot be had.
  std::optional<ListenFailure> SetUp();
  /// Accepts on the calling thread until it leaves the accepting threads: at
  /// the stop, to serve a client, after its idle wait, or when an accept
  /// fails for good.
  void AcceptClients();
  /// Takes one client off the accept queue; the session for it when it is
  /// admitted, else none (the client refused, or no session could be made).
  struct Admitted {
    std::unique_ptr<TClientThread> session;
    std::string clientAddress;
    std::shared_ptr<RelayRule> rule;  ///< the snapshot that admitted the client
    std::shared_ptr<SessionRecord> record;  ///< none unless the rule records activity
    /// From an AcceptProxyFrom network: not admitted yet, holding a header
    /// wait instead of a slot; its session admits the client its header names.
    bool awaitsHeader = false;
  };
  Admitted AcceptOne(AcceptFailure& failure);
  /// Starts the session on a thread of its own, which joins the accepting
  /// threads once the session has ended.
  void StartSession(Admitted admitted);
  /// Gives back the slot of an admitted client that got no session.
  void NoSessionFor(const Admitted& admitted);
  /// Leaves the accepting threads unless the caller is the last of them.
  bool LeaveUnlessLast();
  /// Joins the accepting threads; false at the stop or when they are many.
  bool Join();
  /// Leaves at the stop; the last to leave closes the port.
  void LeaveAtStop(bool acceptFailed);

  mutable std::mutex ruleMutex_;
  std::shared_ptr<RelayRule> rule_;  ///< guarded by ruleMutex_
  ListenEndpoint endpoint_;
  std::function<void()> onSetUpFailure_;
  /// Held while the port is closed or woken, so that a wake never meets a
  /// descriptor number the system has handed out again.
  std::mutex socketMutex_;
  OwnedSocket listenSocket_;
  bool setUp_ = false;  ///< by Listen, before the run's thread exists
  std::atomic<bool> terminated_{false};
  std::atomic<bool> letGo_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint16_t> boundPort_{0};
  bool othersMayAccept_ = false;   ///< set before any other thread can join
  std::atomic<int> accepting_{0};  ///< threads accepting (or between two accepts)
  std::atomic<bool> shortOfDescriptors_{false};  ///< as the last accept that took or lacked a descriptor found
};

}  // namespace quorvex
