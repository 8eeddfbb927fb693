#include "relay/client_thread.h"

#include "log/activity_log.h"
#include "platform/relay_transfer.h"
#include "platform/thread.h"
#include "relay/addresses.h"
#include "relay/idle_limit.h"
#include "relay/remote_entries.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace quorvex {

/// One direction of the relay, from its source socket to its destination.
struct Direction {
  Direction(SocketHandle source, SocketHandle destination) : from(source), to(destination) {}
  SocketHandle from;
  SocketHandle to;
  RelayBuffer pending{RelayBufferSize};
  int resetsInARow = 0;
};

namespace {

/// A side that reports a reset this many times in a row has ended; a single
/// reset is passed over.
constexpr int kResetsThatEndSession = 2;

/// How long a closing socket may go without its peer taking any more of
/// our bytes before it is closed all the same. A reader that is merely slow
/// keeps making progress and gets everything; the bound covers a few
/// retransmissions on a lossy path and a reader's pause, while a peer that
/// never reads holds the session's thread (its slot is already given back)
/// for no longer than this, so a burst of such peers cannot pile up threads.
constexpr int kCloseWithoutProgressMs = 5000;

/// How often a closing socket looks whether its peer has acknowledged more:
/// acknowledgements wake no wait.
constexpr int kAcknowledgementLookMs = 20;

/// Serves one direction for one pass: sends more of what it holds when its
/// destination can take it, else receives once when its source has bytes.
/// False when the source has ended.
bool Serve(Direction& direction, const SocketEvents& source, const SocketEvents& destination) {
  if (direction.pending.HasPending()) {
    if (destination.writable) SendPending(direction.to, direction.pending);
    // The source is not read meanwhile, but its end must not go unseen
    // while the destination stalls; what is held is flushed at the close.
    return !source.ended;
  }
  if (!source.readable) return true;
  switch (ForwardOnce(direction.from, direction.to, direction.pending).status) {
    case ReceiveStatus::Data:
      direction.resetsInARow = 0;
      return true;
    case ReceiveStatus::WouldBlock:
      return true;
    case ReceiveStatus::Reset:
      return ++direction.resetsInARow < kResetsThatEndSession;
    case ReceiveStatus::Closed:
    case ReceiveStatus::Failed:
      break;
  }
  return false;
}

bool NothingFound(const SocketEvents& found) { return !found.readable && !found.writable && !found.ended; }

/// A socket at the session's end, with the bytes the relay still holds for
/// its peer.
struct ClosingSide {
  ClosingSide(OwnedSocket owned, RelayBuffer& held) : socket(std::move(owned)), pending(&held) {}
  bool Open() const { return socket.Valid(); }
  OwnedSocket socket;
  RelayBuffer* pending;
  bool shut = false;
  bool peerEnded = false;
  std::optional<std::size_t> unacknowledged;
};

bool NothingOnTheWay(ClosingSide& side) {
  if (side.pending->HasPending()) return false;
  side.unacknowledged = UnacknowledgedBytes(side.socket.Get());
  return side.unacknowledged && *side.unacknowledged == 0;
}

/// One round for a closing side: flush what is held, then end the sending
/// side, discard what the peer still sends and close once the peer has
/// ended too or has acknowledged everything. True when the peer took more
/// of our bytes.
bool CloseRound(ClosingSide& side, const SocketEvents& found) {
  bool progress = false;
  if (side.pending->HasPending() && found.writable) {
    std::size_t before = side.pending->PendingCount();
    if (!SendPending(side.socket.Get(), *side.pending)) {
      side.socket.ShutDownAndClose();  // the peer is gone: nothing more can reach it
      return false;
    }
    progress = side.pending->PendingCount() < before;
  }
  if (!side.pending->HasPending() && !side.shut) {
    ShutdownSending(side.socket.Get());
    side.shut = true;
  }
  if (found.readable && !side.peerEnded) {
    ReceiveStatus status = DiscardInput(side.socket.Get()).status;
    side.peerEnded = status != ReceiveStatus::Data && status != ReceiveStatus::WouldBlock;
  }
  if (side.shut && side.peerEnded) {
    // No input can follow the peer's end, so the close cannot reset, and
    // the kernel still delivers what it holds.
    side.socket.Close();
    return progress;
  }
  if (side.shut) {
    std::optional<std::size_t> left = UnacknowledgedBytes(side.socket.Get());
    if (left && side.unacknowledged && *left < *side.unacknowledged) progress = true;
    side.unacknowledged = left;
    if (left && *left == 0) side.socket.Close();
  }
  return progress;
}

/// Closes both sockets of an ended session without throwing away bytes on
/// their way: input left unread at a close, or arriving after it, makes the
/// kernel reset the connection and drop what it still held for the peer.
void CloseGracefully(ClosingSide& first, ClosingSide& second) {
  for (ClosingSide* side : {&first, &second}) {
    if (NothingOnTheWay(*side)) side->socket.ShutDownAndClose();
  }
  auto lastProgress = std::chrono::steady_clock::now();
  SocketEvents firstFound{true, true, false};
  SocketEvents secondFound{true, true, false};
  while (first.Open() || second.Open()) {
    bool progress = false;
    if (first.Open()) progress |= CloseRound(first, firstFound);
    if (second.Open()) progress |= CloseRound(second, secondFound);
    if (!first.Open() && !second.Open()) return;
    auto now = std::chrono::steady_clock::now();
    if (progress) lastProgress = now;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress).count();
    if (waited >= kCloseWithoutProgressMs) break;
    int timeout = static_cast<int>(kCloseWithoutProgressMs - waited);
    for (ClosingSide* side : {&first, &second}) {
      if (side->Open() && side->unacknowledged) timeout = std::min(timeout, kAcknowledgementLookMs);
    }
    // A closed side stands in for itself with nothing asked of it.
    Interest firstWants{first.Open() && !first.peerEnded, first.Open() && first.pending->HasPending()};
    Interest secondWants{second.Open() && !second.peerEnded, second.Open() && second.pending->HasPending()};
    SocketHandle firstSocket = first.Open() ? first.socket.Get() : second.socket.Get();
    SocketHandle secondSocket = second.Open() ? second.socket.Get() : first.socket.Get();
    firstFound = secondFound = {};
    if (!WaitForEither(firstSocket, firstWants, secondSocket, secondWants, timeout, firstFound, secondFound)) break;
  }
  for (ClosingSide* side : {&first, &second}) side->socket.ShutDownAndClose();
}

}  // namespace

TClientThread::TClientThread(SessionSlots& slots, OwnedSocket clientSocket, SessionSettings settings,
                             std::string clientAddress)
    : slots_(slots),
      clientSocket_(std::move(clientSocket)),
      settings_(std::move(settings)),
      clientAddress_(std::move(clientAddress)) {}

// Only a session that never ran, or failed midway, still holds its sockets
// here; a run hands them to its close.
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
  if (!ConnectToRemote(remoteName)) {
    EndWithoutRemote();
    return;
  }
  WriteLog("SUCCESS: Connection established from IP = " + clientAddress_ + ". Redirection to host " + remoteName);
  SetKeepAlive(remoteSocket_.Get());
  // A client that vanishes without a word (a cut cable, a sleeping laptop,
  // a NAT that forgot the flow) would otherwise hold its slot for good.
  SetKeepAlive(clientSocket_.Get());
  Direction upstream(clientSocket_.Get(), remoteSocket_.Get());
  Direction downstream(remoteSocket_.Get(), clientSocket_.Get());
  Relay(upstream, downstream);
  WriteLog("SUCCESS: Session closed from IP = " + clientAddress_);
  slots_.GiveBackSlot();
  slotGivenBack_ = true;
  ClosingSide client(std::move(clientSocket_), downstream.pending);
  ClosingSide remote(std::move(remoteSocket_), upstream.pending);
  CloseGracefully(client, remote);
}

bool TClientThread::ConnectToRemote(std::string& remoteName) {
  const std::vector<std::string> entries = ParseRemoteList(settings_.Remotehost);
  RemoteDownTable* down = settings_.remoteDown.get();
  const std::uint32_t passedOver = down != nullptr ? down->PassedOverNow(entries.size()) : 0;
  bool triedOnce = false;
  bool socketUnused = false;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if ((passedOver >> index) & 1) continue;
    const std::string& entry = entries[index];
    // Only the session's one socket failing is its own error; a later
    // attempt without a socket fails as an attempt, and the walk goes on.
    if (!triedOnce) {
      remoteSocket_ = OwnedSocket(OpenTcpSocket());
      if (!remoteSocket_.Valid()) {
        WriteLog("ERROR: Cannot create socket");
        return false;
      }
      socketUnused = true;
    }
    triedOnce = true;
    const RemoteEntry target = ParseRemoteEntry(entry);
    const AttemptOutcome outcome = ConnectToEntry(remoteSocket_, socketUnused, target, settings_);
    if (outcome == AttemptOutcome::Connected) {
      if (down != nullptr) down->MarkReached(index);
      remoteName = RemoteLineName(entry, target, settings_.Outport);
      return true;
    }
    if (outcome == AttemptOutcome::Stopped) return false;
    if (down != nullptr && outcome == AttemptOutcome::Failed) down->MarkFailed(index);
    WriteLog("ERROR: Cannot connect to remote server " + entry);
  }
  WriteLog("ERROR: FATAL Cannot connect to all servers");
  return false;
}

void TClientThread::Relay(Direction& upstream, Direction& downstream) {
  // Nothing may wait but the one wait below: a blocked send to a receiver
  // that is not reading would stop the other direction with it.
  SocketHandle clientSocket = clientSocket_.Get();
  SocketHandle remoteSocket = remoteSocket_.Get();
  if (!SetNonBlocking(clientSocket) || !SetNonBlocking(remoteSocket)) return;
  IdleLimit idle(settings_.IdleSeconds);
  for (;;) {
    // A direction holding bytes waits for its destination to take them and
    // does not read its source meanwhile, so nothing grows without bound.
    Interest clientWants{!upstream.pending.HasPending(), downstream.pending.HasPending()};
    Interest remoteWants{!downstream.pending.HasPending(), upstream.pending.HasPending()};
    SocketEvents client, remote;
    if (!WaitForEither(clientSocket, clientWants, remoteSocket, remoteWants, idle.WaitMs(), client, remote)) return;
    // Every wake-up moves bytes or ends a side; only the idle limit's
    // time-out finds nothing.
    if (NothingFound(client) && NothingFound(remote)) {
      if (idle.RanOut()) return;
      continue;
    }
    idle.Moved();
    // The client side is served first in every pass.
    if (!Serve(upstream, client, remote)) return;
    if (!Serve(downstream, remote, client)) return;
  }
}

void TClientThread::EndWithoutRemote() {
  slots_.GiveBackSlot();
  slotGivenBack_ = true;
  clientSocket_.ShutDownAndClose();
  remoteSocket_.Close();
}

}  // namespace quorvex
