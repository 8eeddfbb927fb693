#include "relay/client_thread.h"

#include "log/activity_log.h"
#include "platform/relay_transfer.h"
#include "platform/thread.h"
#include "relay/addresses.h"
#include "relay/idle_limit.h"
#include "relay/remote_entries.h"

#include <atomic>
#include <chrono>
#include <optional>

namespace quorvex {
namespace {

/// How long a closing socket may go without its peer taking any more of
/// our bytes before it is closed all the same. A reader that is merely slow
/// keeps making progress and gets everything; the bound covers a few
/// retransmissions on a lossy path and a reader's pause, while a peer that
/// never reads holds the closing thread no longer than this.
constexpr int kCloseWithoutProgressMs = 5000;

/// How often a closing socket looks whether its peer has acknowledged more:
/// acknowledgements wake no wait.
constexpr int kAcknowledgementLookMs = 20;

/// Closes that wait for their peer at this moment, over all sessions. A
/// waiting close holds a thread and a socket after its session has given
/// back its slot, so their number is bounded by MaxSessions as the
/// sessions' is (see CloseAfterFailure).
std::atomic<std::int32_t> closesWaiting{0};

/// Takes the right to wait in a close, when fewer than `limit` wait.
bool TakeCloseThatWaits(std::int32_t limit) {
  std::int32_t waiting = closesWaiting.load();
  while (waiting < limit) {
    if (closesWaiting.compare_exchange_weak(waiting, waiting + 1)) return true;
  }
  return false;
}

/// One direction of the relay, from its source socket to its destination.
struct Direction {
  Direction(SocketHandle source, SocketHandle destination) : from(source), to(destination) {}
  SocketHandle from;
  SocketHandle to;
  RelayBuffer pending{RelayBufferSize};
  /// The last step left a full step more waiting at the source while the
  /// destination took everything: the relay is what holds this direction
  /// back. Only then does it move the bytes inside the kernel, which halves
  /// its own work per byte but hands the sender's pages on to the far
  /// receiver, so that they come free on another CPU than the sender's: the
  /// sender's next writes then take fresh pages from the shared pool, and
  /// over loopback its own cost per byte doubled. A step through the buffer
  /// frees them at once, where they came from.
  bool behind = false;
  /// The source's orderly end has been passed on: the destination's
  /// sending side is shut. Nothing is held by then, since a direction reads
  /// only when it holds nothing.
  bool ended = false;

  bool Reads() const { return !ended && !pending.HasPending(); }
  bool Writes() const { return pending.HasPending(); }
};

/// What one pass did with a direction.
enum class Served { On, SourceFailed, DestinationFailed };

/// Serves one direction for one pass: sends more of what it holds when its
/// destination can take it, else receives once when its source has bytes.
Served Serve(Direction& direction, const SocketEvents& source, const SocketEvents& destination) {
  if (direction.pending.HasPending()) {
    if (destination.writable && !SendPending(direction.to, direction.pending)) return Served::DestinationFailed;
    return Served::On;
  }
  if (!direction.Reads() || !source.readable) return Served::On;
  ForwardResult step = ForwardOnce(direction.from, direction.to, direction.pending, direction.behind);
  if (step.sendFailed) return Served::DestinationFailed;
  switch (step.received.status) {
    case ReceiveStatus::Data:
      direction.behind = step.moreWaiting && !direction.pending.HasPending();
      return Served::On;
    case ReceiveStatus::WouldBlock:
      return Served::On;
    case ReceiveStatus::Reset:
      // A TCP reset is final: nothing can follow it on the connection.
      return Served::SourceFailed;
    case ReceiveStatus::Closed:
      // Everything read from the source has been sent: its end follows.
      ShutdownSending(direction.to);
      direction.ended = true;
      return Served::On;
    case ReceiveStatus::Failed:
      break;
  }
  return Served::SourceFailed;
}

/// How relaying ended.
enum class RelayEnd {
  BothEnded,  ///< each direction's orderly end was passed on
  Idle,       ///< no byte moved either way for IdleSeconds
  Failed,     ///< a side reset or failed; `failedSide` says which
  Cut,        ///< the wait itself failed (the stop), or the sockets could not be set up
};

struct RelayOutcome {
  RelayEnd end = RelayEnd::Cut;
  SocketHandle failedSide = InvalidSocket;
};

/// A side that reported through the wait that it has hung up or failed,
/// while nothing was asked of it (a side read or written to tells its state
/// through that call). True when it has failed.
bool FailedUnasked(SocketHandle socket, Interest asked, const SocketEvents& found, bool& quiet) {
  if (!found.ended || asked.read || asked.write || quiet) return false;
  if (TakeSocketError(socket)) return true;
  // Hung up with no error: the peer has ended and so has the direction
  // into it, and every wait would say so at once. Left out of the waits
  // while nothing is asked of it.
  quiet = true;
  return false;
}

bool NothingFound(const SocketEvents& found) { return !found.readable && !found.writable && !found.ended; }

/// Relays both directions of one session on the calling thread, with one
/// wait for both, until both have ended in order, one side fails or the
/// session has been idle for the whole limit.
RelayOutcome Relay(SocketHandle clientSocket, SocketHandle remoteSocket, Direction& upstream, Direction& downstream,
                   IdleLimit& idle) {
  // Nothing may wait but the one wait below: a blocked send to a receiver
  // that is not reading would stop the other direction with it. Both
  // sockets are non-blocking from birth (accepted so, opened so).
  const RelayOutcome clientFailed{RelayEnd::Failed, clientSocket};
  const RelayOutcome remoteFailed{RelayEnd::Failed, remoteSocket};
  bool clientQuiet = false;
  bool remoteQuiet = false;
  for (;;) {
    if (upstream.ended && downstream.ended) return {RelayEnd::BothEnded};
    // A direction holding bytes waits for its destination to take them and
    // does not read its source meanwhile, so nothing grows without bound.
    Interest clientAsked{upstream.Reads(), downstream.Writes()};
    Interest remoteAsked{downstream.Reads(), upstream.Writes()};
    const bool clientLeftOut = clientQuiet && !clientAsked.read && !clientAsked.write;
    const bool remoteLeftOut = remoteQuiet && !remoteAsked.read && !remoteAsked.write;
    // A side left out is stood in for by the other, with nothing asked.
    SocketEvents client, remote;
    if (!WaitForEither(clientLeftOut ? remoteSocket : clientSocket, clientAsked,
                       remoteLeftOut ? clientSocket : remoteSocket, remoteAsked, idle.WaitMs(), client, remote))
      return {};
    if (clientLeftOut) client = {};
    if (remoteLeftOut) remote = {};
    // Every wake-up moves bytes or ends a side; only the idle limit's
    // time-out finds nothing.
    if (NothingFound(client) && NothingFound(remote)) {
      if (idle.RanOut()) return {RelayEnd::Idle};
      continue;
    }
    idle.Moved();
    if (FailedUnasked(clientSocket, clientAsked, client, clientQuiet)) return clientFailed;
    if (FailedUnasked(remoteSocket, remoteAsked, remote, remoteQuiet)) return remoteFailed;
    // The client side is served first in every pass.
    switch (Serve(upstream, client, remote)) {
      case Served::SourceFailed: return clientFailed;
      case Served::DestinationFailed: return remoteFailed;
      case Served::On: break;
    }
    switch (Serve(downstream, remote, client)) {
      case Served::SourceFailed: return remoteFailed;
      case Served::DestinationFailed: return clientFailed;
      case Served::On: break;
    }
  }
}

/// Where the system cannot tell what the peer has acknowledged: the
/// sending side is shut and the peer's further input thrown away until it
/// ends too, so that no input is left to make the close a reset that would
/// drop what is still on its way. The peer's input is no progress: the
/// close owes it nothing more, so a peer that keeps sending and never reads
/// is closed once the bound has passed since it last took our bytes.
void CloseInOrder(OwnedSocket& socket, std::chrono::steady_clock::time_point lastProgress) {
  ShutdownSending(socket.Get());
  while (!SocketLayerIsDown()) {
    SocketEvents found, unused;
    if (!WaitForEither(socket.Get(), {true, false}, socket.Get(), {}, kAcknowledgementLookMs, found, unused)) break;
    if (found.readable) {
      ReceiveStatus status = DiscardInput(socket.Get()).status;
      if (status != ReceiveStatus::Data && status != ReceiveStatus::WouldBlock) break;
    }
    if (std::chrono::steady_clock::now() - lastProgress >= std::chrono::milliseconds(kCloseWithoutProgressMs)) break;
  }
  socket.ShutDownAndClose();
}

/// The close after `failed` reset or failed. The survivor's peer is owed
/// what the failed side had sent (held here, or still in the kernel's
/// queue of its socket) and then the failure itself, as a reset, which is
/// what a direct connection would have given it. That waits for the peer
/// to take and acknowledge it all, for as long as it keeps taking more.
/// Where the system cannot tell acknowledgements, the survivor is closed
/// in order once it has everything.
void PassOnFailure(OwnedSocket& failed, OwnedSocket& survivor, RelayBuffer& held) {
  const bool acknowledgementsTold = UnacknowledgedBytes(survivor.Get()).has_value();
  std::optional<std::size_t> unacknowledged;
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    if (SocketLayerIsDown()) {
      survivor.ShutDownAndClose();
      return;
    }
    bool progress = false;
    if (held.HasPending()) {
      std::size_t before = held.PendingCount();
      if (!SendPending(survivor.Get(), held)) {
        survivor.Close();  // its peer is gone too: nothing more can reach it
        return;
      }
      progress = held.PendingCount() < before;
    } else if (failed.Valid()) {
      // A failed connection gives what it had queued, then its end; it never waits.
      ForwardResult step = ForwardOnce(failed.Get(), survivor.Get(), held, false);
      if (step.sendFailed) {
        survivor.Close();
        return;
      }
      if (step.received.status == ReceiveStatus::Data) {
        progress = true;
      } else {
        failed.Close();
      }
      continue;
    } else if (!acknowledgementsTold) {
      CloseInOrder(survivor, lastProgress);
      return;
    } else {
      std::optional<std::size_t> left = UnacknowledgedBytes(survivor.Get());
      if ((left && *left == 0) || TakeSocketError(survivor.Get())) {
        survivor.CloseWithReset();
        return;
      }
      progress = left && unacknowledged && *left < *unacknowledged;
      unacknowledged = left;
    }
    auto now = std::chrono::steady_clock::now();
    if (progress) lastProgress = now;
    if (now - lastProgress >= std::chrono::milliseconds(kCloseWithoutProgressMs)) {
      if (acknowledgementsTold) {
        survivor.CloseWithReset();
      } else {
        survivor.ShutDownAndClose();
      }
      return;
    }
    // Input is not read here: the end drops it. Only a send can be waited
    // for; acknowledgements wake no wait and are looked at.
    SocketEvents found, unused;
    if (held.HasPending()) {
      WaitForEither(survivor.Get(), {false, true}, survivor.Get(), {}, kAcknowledgementLookMs, found, unused);
    } else {
      SleepMilliseconds(kAcknowledgementLookMs);
    }
  }
}

/// Closes both sockets after `failed` reset or failed. A close that waits
/// for the survivor's peer holds a thread and a socket after the session
/// has given back its slot, so at most `closesThatMayWait` (MaxSessions)
/// wait at once; beyond that the close is immediate: what the survivor
/// takes now is sent, and it is shut down and closed with its input
/// drained, so that the kernel still delivers what it holds, and its peer
/// sees an orderly end.
void CloseAfterFailure(OwnedSocket& failed, OwnedSocket& survivor, RelayBuffer& held,
                       std::int32_t closesThatMayWait) {
  if (SocketLayerIsDown() || !TakeCloseThatWaits(closesThatMayWait)) {
    if (held.HasPending()) SendPending(survivor.Get(), held);
    failed.Close();
    survivor.ShutDownAndClose();
    return;
  }
  PassOnFailure(failed, survivor, held);
  failed.Close();
  closesWaiting.fetch_sub(1);
}

}  // namespace

TClientThread::TClientThread(SessionSlots& slots, OwnedSocket clientSocket, SessionSettings settings,
                             std::string clientAddress)
    : slots_(slots),
      clientSocket_(std::move(clientSocket)),
      settings_(std::move(settings)),
      clientAddress_(std::move(clientAddress)) {}

// Only a session that never ran, or failed midway, still holds its sockets
// here; a run closes them before it ends.
TClientThread::~TClientThread() { clientSocket_.ShutDownAndClose(); }

bool TClientThread::Start(std::unique_ptr<TClientThread> session, std::function<void()> afterwards) {
  std::shared_ptr<TClientThread> owned(std::move(session));
  return StartDetachedThread(
      [owned, afterwards]() mutable {
        owned->ExecuteGuarded();
        owned.reset();
        if (afterwards) afterwards();
      },
      SessionStackSize);
}

void TClientThread::Run(std::unique_ptr<TClientThread> session) { session->ExecuteGuarded(); }

void TClientThread::ExecuteGuarded() {
  // An allocation that fails mid-session ends it as a failed one: the slot
  // comes back here, the sockets close with the session.
  try {
    Execute();
  } catch (const std::exception& failure) {
    if (!slotGivenBack_) slots_.GiveBackSlot();
    slotGivenBack_ = true;
    WriteLog("ERROR: Session failed from IP = " + clientAddress_ + ": " + failure.what());
  }
}

void TClientThread::Execute() {
  std::string remoteName;
  if (ConnectToRemote(remoteName) != Connect::Connected) {
    EndWithoutRemote();
    return;
  }
  WriteLog("SUCCESS: Connection established from IP = " + clientAddress_ + ". Redirection to host " + remoteName);
  SetKeepAlive(remoteSocket_.Get());
  // A client that vanishes without a word (a cut cable, a sleeping laptop,
  // a NAT that forgot the flow) would otherwise hold its slot for good.
  SetKeepAlive(clientSocket_.Get());
  // A relay must add no wait a direct connection would not have: a short
  // write held back for the peer's delayed acknowledgement costs tens of
  // milliseconds, and the peers chose their own setting on their sockets.
  SetNoDelay(clientSocket_.Get());
  SetNoDelay(remoteSocket_.Get());
  Direction upstream(clientSocket_.Get(), remoteSocket_.Get());
  Direction downstream(remoteSocket_.Get(), clientSocket_.Get());
  IdleLimit idle(settings_.IdleSeconds);
  RelayOutcome outcome = Relay(clientSocket_.Get(), remoteSocket_.Get(), upstream, downstream, idle);
  WriteLog("SUCCESS: Session closed from IP = " + clientAddress_);
  slots_.GiveBackSlot();
  slotGivenBack_ = true;
  if (outcome.end == RelayEnd::BothEnded) {
    // Both ends passed on, both inputs read to their end and nothing held:
    // nothing can arrive after the close to make it a reset, so the kernel
    // delivers what it still holds, and there is nothing left to shut down
    // or drain.
    clientSocket_.CloseFinished();
    remoteSocket_.CloseFinished();
    return;
  }
  if (outcome.end != RelayEnd::Failed) {
    // After a cut or the idle limit nothing is owed, but the peers should
    // see the end at once.
    clientSocket_.ShutDownAndClose();
    remoteSocket_.ShutDownAndClose();
    return;
  }
  const bool clientFailed = outcome.failedSide == clientSocket_.Get();
  OwnedSocket& failed = clientFailed ? clientSocket_ : remoteSocket_;
  OwnedSocket& survivor = clientFailed ? remoteSocket_ : clientSocket_;
  // What the failed side sent that the survivor has not taken yet; what
  // was held the other way cannot reach the failed side any more.
  RelayBuffer& held = clientFailed ? upstream.pending : downstream.pending;
  CloseAfterFailure(failed, survivor, held, slots_.MaxSessions.load());
}

TClientThread::Connect TClientThread::ConnectToRemote(std::string& remoteName) {
  const std::vector<std::string> entries = ParseRemoteList(settings_.Remotehost);
  RemoteDownTable* down = settings_.remoteDown.get();
  const std::uint32_t passedOver = down != nullptr ? down->PassedOverNow(entries.size()) : 0;
  // A client that resets while the walk goes on ends it: no remote is
  // connected for a client that is gone.
  RemoteAttempt attempt;
  attempt.client = clientSocket_.Get();
  bool triedOnce = false;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if ((passedOver >> index) & 1) continue;
    // Once the stop has begun no remote is tried, and an attempt it cut is
    // not the remote's failure: neither is logged.
    if (SocketLayerIsDown()) return Connect::Stopped;
    const std::string& entry = entries[index];
    // Only the session's one socket failing is its own error; a later
    // attempt without a socket fails as an attempt, and the walk goes on.
    if (!triedOnce) {
      attempt.socket = OwnedSocket(OpenTcpSocket(AddressFamily::IPv4, SocketMode::NonBlocking));
      if (!attempt.socket.Valid()) {
        if (SocketLayerIsDown()) return Connect::Stopped;
        WriteLog("ERROR: Cannot create socket");
        return Connect::NoRemote;
      }
      attempt.socketUnused = true;
    }
    triedOnce = true;
    const RemoteEntry target = ParseRemoteEntry(entry);
    const AttemptOutcome outcome = ConnectToEntry(attempt, target, settings_);
    if (outcome == AttemptOutcome::Connected) {
      if (down != nullptr) down->MarkReached(index);
      remoteSocket_ = std::move(attempt.socket);
      remoteName = RemoteLineName(entry, target, settings_.Outport);
      return Connect::Connected;
    }
    if (outcome == AttemptOutcome::Stopped || SocketLayerIsDown()) return Connect::Stopped;
    // The client's going says nothing of the remote: no line, no mark.
    if (outcome == AttemptOutcome::ClientGone) return Connect::ClientGone;
    if (down != nullptr && outcome == AttemptOutcome::Failed) down->MarkFailed(index);
    WriteLog("ERROR: Cannot connect to remote server " + entry);
  }
  if (SocketLayerIsDown()) return Connect::Stopped;
  WriteLog("ERROR: FATAL Cannot connect to all servers");
  return Connect::NoRemote;
}

void TClientThread::EndWithoutRemote() {
  slots_.GiveBackSlot();
  slotGivenBack_ = true;
  clientSocket_.ShutDownAndClose();
  remoteSocket_.Close();
}

}  // namespace quorvex
