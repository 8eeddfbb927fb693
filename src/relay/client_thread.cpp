#include "relay/client_thread.h"

#include "log/activity_log.h"
#include "platform/relay_transfer.h"
#include "platform/thread.h"
#include "relay/addresses.h"
#include "relay/idle_limit.h"
#include "relay/proxy_header.h"
#include "relay/relay_rule.h"
#include "relay/remote_entries.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace quorvex {
namespace {

// How a session ends, and why each rule is what it is: docs/design.md,
// "The end of a session".

/// How long a closing socket may go without its peer taking any more of
/// our bytes before it is closed all the same.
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

/// The two sides of a session, and the index of each in its arrays.
enum class Side : std::size_t { Client = 0, Remote = 1 };
constexpr Side kSides[] = {Side::Client, Side::Remote};
constexpr Side Other(Side side) { return side == Side::Client ? Side::Remote : Side::Client; }

/// One value for each side.
template <class T>
struct BySide {
  std::array<T, 2> values{};
  T& operator[](Side side) { return values[static_cast<std::size_t>(side)]; }
  const T& operator[](Side side) const { return values[static_cast<std::size_t>(side)]; }
};

/// What a side's input is at: the direction from it to the other side.
enum class SideState {
  Open,     ///< nothing of it is held: its input is read
  Holding,  ///< bytes it sent wait for the other side to take them; its input is not read meanwhile
  Ended,    ///< its orderly end has been passed on: the other side's sending is shut
};

/// Waits for what is asked of each side. A side whose socket is absent
/// (InvalidSocket) is left out: the platform's wait takes two sockets, so the
/// other stands in for it, asked nothing; with both absent it only sleeps.
/// False when the wait itself failed (the stop).
bool WaitOn(const BySide<SocketHandle>& sockets, const BySide<Interest>& asked, int timeoutMs,
            BySide<SocketEvents>& found) {
  const SocketHandle client = sockets[Side::Client];
  const SocketHandle remote = sockets[Side::Remote];
  found = {};
  if (client == InvalidSocket && remote == InvalidSocket) {
    SleepMilliseconds(timeoutMs);
    return true;
  }
  const bool clientAbsent = client == InvalidSocket;
  const bool remoteAbsent = remote == InvalidSocket;
  SocketEvents clientFound, remoteFound;
  if (!WaitForEither(clientAbsent ? remote : client, clientAbsent ? Interest{} : asked[Side::Client],
                     remoteAbsent ? client : remote, remoteAbsent ? Interest{} : asked[Side::Remote], timeoutMs,
                     clientFound, remoteFound))
    return false;
  if (!clientAbsent) found[Side::Client] = clientFound;
  if (!remoteAbsent) found[Side::Remote] = remoteFound;
  return true;
}

/// The sooner of two waits' time-outs in milliseconds, -1 being none.
int EarlierTimeOut(int first, int second) {
  if (first < 0) return second;
  if (second < 0) return first;
  return std::min(first, second);
}

bool NothingFound(const SocketEvents& found) { return !found.readable && !found.writable && !found.ended; }

/// The pieces as one string, made in one allocation of its length: a held
/// session keeps in its thread's cache every block it freed, and a line
/// grown piece by piece would free one at each step.
std::string Joined(std::initializer_list<std::string_view> pieces) {
  std::size_t length = 0;
  for (std::string_view piece : pieces) length += piece.size();
  std::string joined;
  joined.reserve(length);
  for (std::string_view piece : pieces) joined.append(piece);
  return joined;
}

/// The copy-or-splice choice of a direction, in its one place: the next
/// step splices only when this one left a whole step more waiting at the
/// source while the destination took everything, that is while the relay
/// is what holds the direction back ("Splice only while the relay is
/// behind" in docs/design.md gives the measurements). The source is asked
/// only after a splice or a step of a quarter of the buffer or more.
bool SpliceNextStep(const ForwardResult& step, bool spliced, SocketHandle source, const RelayBuffer& held) {
  if (!KernelPathExists() || step.received.status != ReceiveStatus::Data || held.HasPending()) return false;
  if (!spliced && step.received.count < held.Capacity() / 4) return false;
  return StepWaitingAt(source, held.Capacity());
}

/// How relaying ended.
enum class RelayEnd {
  BothEnded,  ///< each side's orderly end was passed on
  Idle,       ///< no byte moved for IdleSeconds, or for HalfClosedSeconds once a side had ended
  Failed,     ///< a side reset or failed
  Cut,        ///< the wait itself failed: the stop
};

struct RelayOutcome {
  RelayEnd end = RelayEnd::Cut;
  Side failed = Side::Client;           ///< for RelayEnd::Failed
  SessionEnd cause = SessionEnd::Stop;  ///< in the words of the session's record
};

/// Both sides of a session while it relays: one wait for both, each side's
/// state, what the relay holds of each.
class Relaying {
public:
  Relaying(SocketHandle client, SocketHandle remote) {
    socket_[Side::Client] = client;
    socket_[Side::Remote] = remote;
  }

  /// Relays until both sides have ended in order, one fails, or the
  /// session has been idle for the whole of `idle`, or of `halfClosed` once
  /// one side has ended.
  RelayOutcome Run(IdleLimit& idle, IdleLimit& halfClosed);

  /// What the relay holds of `side`'s bytes for the other side.
  RelayBuffer& HeldFrom(Side side) { return held_[side]; }

  /// Counts the bytes read from each side, as they move, where something
  /// reads the counts.
  void CountInto(std::atomic<std::uint64_t>* fromClient, std::atomic<std::uint64_t>* fromRemote) {
    moved_[Side::Client] = fromClient;
    moved_[Side::Remote] = fromRemote;
  }

private:
  /// Moves `from`'s bytes one step towards the other side; the side that
  /// failed on the way, if one did.
  std::optional<Side> Serve(Side from, const BySide<SocketEvents>& found);
  /// The outcome of `side`'s failure, named as its record names it.
  RelayOutcome FailedAt(Side side) const;

  BySide<SocketHandle> socket_;
  BySide<SideState> state_{};
  BySide<RelayBuffer> held_{
      {RelayBuffer(RelayBufferSize, FirstStepSize), RelayBuffer(RelayBufferSize, FirstStepSize)}};
  BySide<bool> spliceNext_{};
  /// The side's connection is gone both ways without an error (its peer
  /// ended and so did the direction into it): every wait would report it at
  /// once, so it is waited on only when something is asked of it.
  BySide<bool> hungUp_{};
  /// The side's failure was a reset, not some other error.
  BySide<bool> reset_{};
  BySide<std::atomic<std::uint64_t>*> moved_{};
  /// Whose orderly end came first, for the record.
  std::optional<Side> firstEnded_;
};

RelayOutcome Relaying::FailedAt(Side side) const {
  const bool client = side == Side::Client;
  const SessionEnd cause = reset_[side] ? (client ? SessionEnd::ClientReset : SessionEnd::RemoteReset)
                                        : (client ? SessionEnd::ClientFailure : SessionEnd::RemoteFailure);
  return {RelayEnd::Failed, side, cause};
}

RelayOutcome Relaying::Run(IdleLimit& idle, IdleLimit& halfClosed) {
  // Nothing may wait but the one wait below: a blocked send to a receiver
  // that is not reading would stop the other direction with it. Both
  // sockets are non-blocking from birth (accepted so, opened so).
  for (;;) {
    if (state_[Side::Client] == SideState::Ended && state_[Side::Remote] == SideState::Ended) {
      const bool clientFirst = firstEnded_.value_or(Side::Client) == Side::Client;
      return {RelayEnd::BothEnded, Side::Client, clientFirst ? SessionEnd::ClientEnded : SessionEnd::RemoteEnded};
    }
    // A side whose bytes are held is not read until they are taken, so
    // nothing grows without bound.
    BySide<Interest> asked;
    BySide<SocketHandle> waitedOn;
    for (Side side : kSides) {
      asked[side] = {state_[side] == SideState::Open, state_[Other(side)] == SideState::Holding};
      const bool askedNothing = !asked[side].read && !asked[side].write;
      waitedOn[side] = hungUp_[side] && askedNothing ? InvalidSocket : socket_[side];
    }
    const bool oneEnded = state_[Side::Client] == SideState::Ended || state_[Side::Remote] == SideState::Ended;
    BySide<SocketEvents> found;
    if (!WaitOn(waitedOn, asked, EarlierTimeOut(idle.WaitMs(), oneEnded ? halfClosed.WaitMs() : -1), found))
      return {};
    // Every wake-up moves bytes or ends a side; only a limit's time-out
    // finds nothing.
    if (NothingFound(found[Side::Client]) && NothingFound(found[Side::Remote])) {
      if (idle.RanOut()) return {RelayEnd::Idle, Side::Client, SessionEnd::Idle};
      if (oneEnded && halfClosed.RanOut()) return {RelayEnd::Idle, Side::Client, SessionEnd::HalfClosed};
      continue;
    }
    idle.Moved();
    // A side read or written to tells its state through that call; one
    // asked nothing tells it here.
    for (Side side : kSides) {
      if (!found[side].ended || asked[side].read || asked[side].write || hungUp_[side]) continue;
      if (TakeSocketError(socket_[side])) return FailedAt(side);
      hungUp_[side] = true;
    }
    // The client's bytes are served first in every pass.
    for (Side side : kSides) {
      if (std::optional<Side> failed = Serve(side, found)) return FailedAt(*failed);
    }
    // The half-closed clock is read only once a side has ended.
    if (state_[Side::Client] == SideState::Ended || state_[Side::Remote] == SideState::Ended) halfClosed.Moved();
  }
}

std::optional<Side> Relaying::Serve(Side from, const BySide<SocketEvents>& found) {
  const Side to = Other(from);
  RelayBuffer& held = held_[from];
  if (state_[from] == SideState::Holding) {
    if (found[to].writable && !SendPending(socket_[to], held)) return to;
    if (!held.HasPending()) state_[from] = SideState::Open;
    return std::nullopt;
  }
  if (state_[from] != SideState::Open || !found[from].readable) return std::nullopt;
  const bool splice = spliceNext_[from];
  const ForwardResult step = ForwardOnce(socket_[from], socket_[to], held, splice);
  if (moved_[from] != nullptr && step.received.status == ReceiveStatus::Data)
    moved_[from]->fetch_add(step.received.count, std::memory_order_relaxed);
  if (step.sendFailed) return to;
  switch (step.received.status) {
    case ReceiveStatus::Data:
      state_[from] = held.HasPending() ? SideState::Holding : SideState::Open;
      // A full step: the direction moves in bulk from now on.
      if (step.received.count == held.Capacity()) held.Widen();
      spliceNext_[from] = SpliceNextStep(step, splice, socket_[from], held);
      return std::nullopt;
    case ReceiveStatus::WouldBlock:
      return std::nullopt;
    case ReceiveStatus::Closed:
      // Everything read from the source has been sent: its end follows.
      ShutdownSending(socket_[to]);
      state_[from] = SideState::Ended;
      if (!firstEnded_) firstEnded_ = from;
      return std::nullopt;
    case ReceiveStatus::Reset:
      // A TCP reset is final: nothing can follow it on the connection.
      reset_[from] = true;
      break;
    case ReceiveStatus::Failed:
      break;
  }
  return from;
}

/// The close of the side that survived the other's failure. It is owed
/// what the failed side sent (held here, or still in the kernel's queue of
/// the failed socket, which gives it before its error) and then the failure
/// itself: a reset where the system tells what the peer acknowledged, once
/// it has all; elsewhere an orderly end, its input thrown away meanwhile so
/// that none is left to turn the close into a reset. The only progress is
/// the peer taking our bytes; without it for the bound, the close comes
/// all the same.
void Drain(OwnedSocket& survivor, OwnedSocket& failed, RelayBuffer& held) {
  const bool acknowledgementsTold = UnacknowledgedBytes(survivor.Get()).has_value();
  std::optional<std::size_t> unacknowledged;
  bool sendingShut = false;
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    if (SocketLayerIsDown()) break;
    bool progress = false;
    Interest asked;
    if (held.HasPending()) {
      const std::size_t before = held.PendingCount();
      if (!SendPending(survivor.Get(), held)) {
        survivor.Close();  // its peer is gone too: nothing more can reach it
        return;
      }
      progress = held.PendingCount() < before;
      asked.write = true;
    } else if (failed.Valid()) {
      // A failed connection gives what it had queued, then its end; it never waits.
      const ForwardResult step = ForwardOnce(failed.Get(), survivor.Get(), held, false);
      if (step.sendFailed) {
        survivor.Close();
        return;
      }
      if (step.received.status != ReceiveStatus::Data) failed.Close();
      if (step.received.count > held.PendingCount()) lastProgress = std::chrono::steady_clock::now();
      continue;
    } else if (acknowledgementsTold) {
      const std::optional<std::size_t> left = UnacknowledgedBytes(survivor.Get());
      if ((left && *left == 0) || TakeSocketError(survivor.Get())) {
        survivor.CloseWithReset();
        return;
      }
      progress = left && unacknowledged && *left < *unacknowledged;
      unacknowledged = left;
    } else {
      if (!sendingShut) ShutdownSending(survivor.Get());
      sendingShut = true;
      // Its input is thrown away until it ends; that is no progress.
      const ReceiveStatus status = DiscardInput(survivor.Get()).status;
      if (status != ReceiveStatus::Data && status != ReceiveStatus::WouldBlock) break;
      asked.read = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress) lastProgress = now;
    if (now - lastProgress >= std::chrono::milliseconds(kCloseWithoutProgressMs)) break;
    // Only a send or input can be waited for; acknowledgements wake no
    // wait and are looked at.
    BySide<SocketHandle> sockets;
    sockets[Side::Client] = asked.read || asked.write ? survivor.Get() : InvalidSocket;
    sockets[Side::Remote] = InvalidSocket;
    BySide<Interest> interests;
    interests[Side::Client] = asked;
    BySide<SocketEvents> found;
    if (!WaitOn(sockets, interests, kAcknowledgementLookMs, found)) break;
  }
  if (acknowledgementsTold && !SocketLayerIsDown()) {
    survivor.CloseWithReset();
  } else {
    survivor.ShutDownAndClose();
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
  Drain(survivor, failed, held);
  failed.Close();
  closesWaiting.fetch_sub(1);
}

}  // namespace

TClientThread::TClientThread(SessionSlots& slots, OwnedSocket clientSocket,
                             std::shared_ptr<const SessionSettings> settings, std::string clientAddress,
                             std::shared_ptr<SessionRecord> record, std::optional<SocketEndpoint> balancer)
    : slots_(slots),
      clientSocket_(std::move(clientSocket)),
      settings_(std::move(settings)),
      clientAddress_(std::move(clientAddress)),
      record_(std::move(record)) {
  if (!balancer) return;
  proxied_ = std::make_unique<ProxiedArrival>();
  proxied_->balancer = *balancer;
  headerWaitHeld_ = true;
  // No slot until the header's client is admitted.
  slotGivenBack_ = true;
}

// Only a session that never ran, or failed midway, still holds its sockets
// (and its record) here; a run closes them before it ends.
TClientThread::~TClientThread() {
  EndHeaderWait();
  clientSocket_.ShutDownAndClose();
  EndRecord(SessionEnd::Failed);
}

namespace {

/// A session's thread: the session, disposed of once its run ends, and then
/// what the thread does next. One allocation beside the session's own.
class SessionThreadWork final : public ThreadWork {
public:
  SessionThreadWork(std::unique_ptr<TClientThread> session, std::function<void()> afterwards)
      : session_(std::move(session)), afterwards_(std::move(afterwards)) {}

  void Run() override {
    TClientThread::Run(std::move(session_));
    if (afterwards_) afterwards_();
  }

private:
  std::unique_ptr<TClientThread> session_;
  std::function<void()> afterwards_;
};

}  // namespace

bool TClientThread::Start(std::unique_ptr<TClientThread> session, std::function<void()> afterwards) {
  return StartDetachedThread(std::make_unique<SessionThreadWork>(std::move(session), std::move(afterwards)),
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
    WriteSessionLog("ERROR: Session failed from IP = " + clientAddress_ + ": " + failure.what());
    EndRecord(SessionEnd::Failed);
  }
}

void TClientThread::EndHeaderWait() {
  if (!headerWaitHeld_) return;
  headerWaitHeld_ = false;
  slots_.GiveBackHeaderWait();
}

bool TClientThread::TakeProxyHeader() {
  const ProxyRead read = ReadProxyHeader(clientSocket_.Get());
  EndHeaderWait();
  if (read.status != ProxyReadStatus::Read) {
    // A wait the stop cut is no fault of the balancer's: no line.
    if (!SocketLayerIsDown())
      WriteSessionLog("WARNING: No valid PROXY header from IP = " + clientAddress_ + ": " + read.reason);
    clientSocket_.ShutDownAndClose();
    return false;
  }
  SocketEndpoint client = proxied_->balancer;
  if (read.header.command == ProxyCommand::Proxy) {
    client = read.header.source;
    proxied_->viaAddress = clientAddress_;
    clientAddress_ = FormatIpAddress(client.address);
    proxied_->declared = read.header;
  }
  // LOCAL and UNKNOWN: the balancer's own connection, admitted as itself.
  if (!settings_->rule->AdmitClient(client.address, clientAddress_, client.port, record_)) {
    clientSocket_.ShutDownAndClose();
    return false;
  }
  slotGivenBack_ = false;
  return true;
}

void TClientThread::Execute() {
  if (proxied_ && !TakeProxyHeader()) return;
  std::string remoteName;
  switch (ConnectToRemote(remoteName)) {
    case Connect::Connected: break;
    case Connect::NoRemote: EndWithoutRemote(SessionEnd::NoRemote); return;
    case Connect::Stopped: EndWithoutRemote(SessionEnd::Stop); return;
    case Connect::ClientGone: EndWithoutRemote(SessionEnd::ClientReset); return;
  }
  const bool via = proxied_ && !proxied_->viaAddress.empty();
  WriteSessionLog(Joined({"SUCCESS: Connection established from IP = ", clientAddress_, via ? " via " : "",
                          via ? proxied_->viaAddress : "", ". Redirection to host ", remoteName}));
  if (record_) record_->SetRemote(remoteName);
  SetKeepAlive(remoteSocket_.Get());
  // A client that vanishes without a word (a cut cable, a sleeping laptop,
  // a NAT that forgot the flow) would otherwise hold its slot for good.
  SetKeepAlive(clientSocket_.Get());
  // A relay must add no wait a direct connection would not have: a short
  // write held back for the peer's delayed acknowledgement costs tens of
  // milliseconds, and the peers chose their own setting on their sockets.
  SetNoDelay(clientSocket_.Get());
  SetNoDelay(remoteSocket_.Get());
  Relaying relaying(clientSocket_.Get(), remoteSocket_.Get());
  if (record_) relaying.CountInto(&record_->fromClient, &record_->fromRemote);
  IdleLimit idle(settings_->IdleSeconds);
  IdleLimit halfClosed(settings_->HalfClosedSeconds);
  const RelayOutcome outcome = relaying.Run(idle, halfClosed);
  WriteSessionLog("SUCCESS: Session closed from IP = " + clientAddress_ + ClosingDetails(outcome.cause));
  EndRecord(outcome.cause);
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
    // After the stop or a limit nothing is owed, but the peers
    // should see the end at once.
    clientSocket_.ShutDownAndClose();
    remoteSocket_.ShutDownAndClose();
    return;
  }
  const bool clientFailed = outcome.failed == Side::Client;
  OwnedSocket& failed = clientFailed ? clientSocket_ : remoteSocket_;
  OwnedSocket& survivor = clientFailed ? remoteSocket_ : clientSocket_;
  // What the failed side sent that the survivor has not taken yet; what
  // was held the other way cannot reach the failed side any more.
  CloseAfterFailure(failed, survivor, relaying.HeldFrom(outcome.failed), slots_.MaxSessions.load());
}

TClientThread::Connect TClientThread::ConnectToRemote(std::string& remoteName) {
  const std::vector<std::string> entries = ParseRemoteList(settings_->Remotehost);
  RemoteDownTable* down = settings_->remoteDown.get();
  const std::uint32_t passedOver = down != nullptr ? down->PassedOverNow(entries.size()) : 0;
  // A client that resets while the walk goes on ends it: no remote is
  // connected for a client that is gone.
  RemoteAttempt attempt;
  attempt.client = clientSocket_.Get();
  bool triedOnce = false;
  const std::string proxyHeader = ProxyHeaderToSend();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if ((passedOver >> index) & 1) {
      if (settings_->activity) settings_->activity->Attempted(index, AttemptResult::PassedOver);
      continue;
    }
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
        WriteSessionLog("ERROR: Cannot create socket");
        return Connect::NoRemote;
      }
      attempt.socketUnused = true;
    }
    triedOnce = true;
    const RemoteEntry target = ParseRemoteEntry(entry);
    AttemptOutcome outcome = ConnectToEntry(attempt, target, *settings_);
    // Each remote connected to hears who the client is before any of its
    // bytes; one that cannot take the header fails its attempt.
    if (outcome == AttemptOutcome::Connected && !proxyHeader.empty() &&
        !SendProxyHeader(attempt.socket.Get(), proxyHeader, settings_->remoteConnectTimeoutMs))
      outcome = AttemptOutcome::Failed;
    if (settings_->activity && (outcome == AttemptOutcome::Connected || outcome == AttemptOutcome::Failed ||
                               outcome == AttemptOutcome::NoSocket)) {
      settings_->activity->Attempted(index, outcome == AttemptOutcome::Connected ? AttemptResult::Connected
                                                                               : AttemptResult::Failed);
    }
    if (outcome == AttemptOutcome::Connected) {
      if (down != nullptr) down->MarkReached(index);
      remoteSocket_ = std::move(attempt.socket);
      remoteName = RemoteLineName(entry, target, settings_->Outport);
      return Connect::Connected;
    }
    if (outcome == AttemptOutcome::Stopped || SocketLayerIsDown()) return Connect::Stopped;
    // The client's going says nothing of the remote: no line, no mark.
    if (outcome == AttemptOutcome::ClientGone) return Connect::ClientGone;
    if (down != nullptr && outcome == AttemptOutcome::Failed) down->MarkFailed(index);
    WriteSessionLog("ERROR: Cannot connect to remote server " + entry);
  }
  if (SocketLayerIsDown()) return Connect::Stopped;
  WriteSessionLog("ERROR: FATAL Cannot connect to all servers");
  return Connect::NoRemote;
}

void TClientThread::WriteSessionLog(const std::string& line) const {
  // No copy for [Redirection]'s lines: a held session keeps what its
  // thread freed last in that thread's cache.
  if (settings_->logSuffix.empty()) {
    WriteLog(line);
    return;
  }
  WriteLog(line + settings_->logSuffix);
}

std::string TClientThread::ProxyHeaderToSend() const {
  if (settings_->SendProxy != 1 && settings_->SendProxy != 2) return {};
  const auto version = static_cast<ProxyVersion>(settings_->SendProxy);
  if (proxied_ && proxied_->declared)
    return BuildProxyHeader(version, proxied_->declared->source, proxied_->declared->destination);
  return ProxyHeaderForClient(clientSocket_.Get(), static_cast<ProxyVersion>(settings_->SendProxy));
}

std::string TClientThread::ClosingDetails(SessionEnd end) const {
  if (!settings_->logDetails || !record_) return "";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - record_->started).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", seconds);
  const std::string remote = record_->Remote();
  return "; client port " + std::to_string(record_->clientPort) + ", remote " + (remote.empty() ? "none" : remote) +
         ", " + time + " s, " + std::to_string(record_->fromClient.load()) + " bytes from the client, " +
         std::to_string(record_->fromRemote.load()) + " bytes from the remote, ended by " +
         std::string(SessionEndName(end));
}

void TClientThread::EndRecord(SessionEnd end) {
  if (!record_ || settings_->activity == nullptr) return;
  settings_->activity->End(record_, end);
  record_.reset();
}

void TClientThread::EndWithoutRemote(SessionEnd cause) {
  // With details every admitted session has its closing line, this one too.
  if (settings_->logDetails && record_)
    WriteSessionLog("SUCCESS: Session closed from IP = " + clientAddress_ + ClosingDetails(cause));
  EndRecord(cause);
  slots_.GiveBackSlot();
  slotGivenBack_ = true;
  clientSocket_.ShutDownAndClose();
  remoteSocket_.Close();
}

}  // namespace quorvex
