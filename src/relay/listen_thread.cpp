#include "relay/listen_thread.h"

#include "log/activity_log.h"
#include "platform/heap.h"
#include "platform/thread.h"
#include "relay/addresses.h"
#include "relay/client_thread.h"
#include "relay/remote_entries.h"

#include <new>

namespace quorvex {
namespace {

const char* StartupMessage(SocketStartup result) {
  switch (result) {
    case SocketStartup::VersionNotSupported:
      return "ERROR: TCP/IP sockets version not supported (1.1 or higher required)";
    case SocketStartup::SystemNotReady: return "ERROR: TCP/IP sockets not ready";
    case SocketStartup::VersionRefused: return "ERROR: TCP/IP sockets not supported";
    default: return "ERROR: Internal TCP/IP error";
  }
}

/// Whether the process is short of descriptors, as an accept found it:
/// none was left, or the client's took one within the room of the limit.
bool ShortOfDescriptors(const AcceptResult& accepted) {
  if (accepted.noDescriptor) return true;
  return accepted.descriptors && accepted.descriptors->number + DescriptorRoom >= accepted.descriptors->limit;
}

}  // namespace

TListenThread::TListenThread(SessionSlots& slots, RelaySettings settings, AddressFamily family,
                             std::function<void()> onSetUpFailure)
    : slots_(slots),
      settings_(std::move(settings)),
      family_(family),
      knownNets_(settings_.Knownnets),
      onSetUpFailure_(std::move(onSetUpFailure)) {
  // One table per start: what failed before a restart is tried afresh.
  if (settings_.RemoteDownSeconds > 0) remoteDown_ = std::make_shared<RemoteDownTable>(settings_.RemoteDownSeconds);
}

bool TListenThread::Start(std::shared_ptr<TListenThread> listener) {
  // Before the threads that serve sessions allocate.
  LimitHeapSpread();
  return StartDetachedThread([listener] { listener->Execute(); }, ListenerStackSize);
}

bool TListenThread::SetUp() {
  if (SocketStartup result = SocketLayerStartup(); result != SocketStartup::Started) {
    WriteLog(StartupMessage(result));
    return false;
  }
  // The IPv6 port's lines name it, so that they are not taken for the
  // IPv4 port's, which goes on serving whatever the IPv6 one does.
  const bool v6 = family_ == AddressFamily::IPv6;
  listenSocket_ = OwnedSocket(OpenTcpSocket(family_));
  if (!listenSocket_.Valid()) {
    WriteLog(v6 ? "ERROR: Cannot create IPv6 listen socket" : "ERROR: Cannot create listen socket");
    return false;
  }
  if (!BindAnyAddress(listenSocket_.Get(), static_cast<std::uint16_t>(settings_.Inport & 0xFFFF), family_) ||
      !ListenOn(listenSocket_.Get(), ListenBacklog)) {
    WriteLog(v6 ? "ERROR: IPv6 transport endpoint already in use" : "ERROR: Transport endpoint already in use");
    return false;
  }
  boundPort_ = LocalPort(listenSocket_.Get());
  return true;
}

void TListenThread::Execute() {
  if (!SetUp()) {
    // A set-up cut short by the stop's shutdown of the socket layer is the
    // stop, not a failure.
    const bool stopping = Terminated();
    Terminate();
    listenSocket_.Close();
    finished_ = true;
    if (!stopping && onSetUpFailure_) onSetUpFailure_();
    return;
  }
  // Others wait beside the listener only where a thread that waits in vain
  // can give up.
  othersMayAccept_ = SetAcceptTimeout(listenSocket_.Get(), AcceptingThreadIdleMs);
  accepting_ = 1;
  AcceptClients();
}

void TListenThread::AcceptClients() {
  for (;;) {
    if (Terminated()) {
      LeaveAtStop(false);
      return;
    }
    AcceptFailure failure = AcceptFailure::None;
    Admitted admitted;
    // A failed allocation costs the client at hand, never the listener.
    try {
      admitted = AcceptOne(failure);
    } catch (const std::exception&) {
    }
    if (admitted.session) {
      if (!LeaveUnlessLast()) {
        StartSession(std::move(admitted));
        continue;
      }
      try {
        TClientThread::Run(std::move(admitted.session));
      } catch (const std::exception&) {
      }
      if (Join()) continue;
      return;
    }
    switch (failure) {
      case AcceptFailure::TimedOut:
        if (LeaveUnlessLast()) return;
        break;
      case AcceptFailure::Lasting:
        // The stop's shutdown of the port fails every accept: one line for
        // it, from the last thread to leave.
        if (Terminated()) {
          LeaveAtStop(true);
          return;
        }
        WriteLog("ERROR: Cannot accept client");
        // One thread waiting out the failure is enough.
        if (LeaveUnlessLast()) return;
        SleepMilliseconds(AcceptFailurePauseMs);
        break;
      case AcceptFailure::Transient: WriteLog("ERROR: Cannot accept client"); break;
      default: break;
    }
  }
}

TListenThread::Admitted TListenThread::AcceptOne(AcceptFailure& failure) {
  AcceptResult accepted = AcceptClient(listenSocket_.Get(), SocketMode::NonBlocking);
  failure = accepted.failure;
  const bool lacking = ShortOfDescriptors(accepted);
  if (accepted.socket != InvalidSocket || lacking) shortOfDescriptors_ = lacking;
  if (accepted.socket == InvalidSocket) return {};
  OwnedSocket client(accepted.socket);
  Admitted admitted;
  bool admit = false;
  try {
    admitted.clientAddress = FormatIpAddress(accepted.peer);
    if (!IsAdmitted(settings_.Knownhosts, knownNets_, accepted.peer, admitted.clientAddress)) {
      WriteLog("WARNING: Access denied from IP = " + admitted.clientAddress);
    } else if (!slots_.TryTakeSlot()) {
      WriteLog("WARNING: Maximum number of sessions exceeded from IP = " + admitted.clientAddress);
    } else {
      admit = true;
    }
  } catch (const std::exception&) {
    admit = false;  // the client is refused; the listener goes on
  }
  if (!admit) {
    client.ShutDownAndClose();
    return {};
  }
  try {
    SessionSettings forSession{settings_.Outport, settings_.Remotehost, settings_.remoteConnectTimeoutMs,
                               settings_.IdleSeconds};
    forSession.ResolveNames = settings_.ResolveNames;
    forSession.HalfClosedSeconds = settings_.HalfClosedSeconds;
    forSession.remoteDown = remoteDown_;
    admitted.session =
        std::make_unique<TClientThread>(slots_, std::move(client), std::move(forSession), admitted.clientAddress);
  } catch (const std::bad_alloc&) {
    // No session owns the client yet.
    client.ShutDownAndClose();
    NoSessionFor(admitted.clientAddress);
  }
  return admitted;
}

void TListenThread::StartSession(Admitted admitted) {
  // A session that could not start has already shut down and closed its
  // client; only the slot is left to give back.
  bool started = false;
  try {
    std::shared_ptr<TListenThread> self = shared_from_this();
    started = TClientThread::Start(std::move(admitted.session), [self] {
      if (self->Join()) self->AcceptClients();
    });
  } catch (const std::bad_alloc&) {
  }
  if (!started) NoSessionFor(admitted.clientAddress);
}

void TListenThread::NoSessionFor(const std::string& clientAddress) {
  slots_.GiveBackSlot();
  WriteLog("ERROR: Cannot create session thread from IP = " + clientAddress);
}

bool TListenThread::LeaveUnlessLast() {
  int count = accepting_.load();
  while (count > 1) {
    if (accepting_.compare_exchange_weak(count, count - 1)) return true;
  }
  return false;
}

bool TListenThread::Join() {
  // A waiting accept holds a descriptor of its own, so while the process is
  // short of them, one thread waiting is enough: the others' would be
  // missing for the sessions.
  if (!othersMayAccept_ || Terminated() || shortOfDescriptors_) return false;
  // Never from none: once the last has left, the port is closed for good.
  int count = accepting_.load();
  while (count > 0 && count < AcceptingThreadLimit) {
    if (accepting_.compare_exchange_weak(count, count + 1)) return true;
  }
  return false;
}

void TListenThread::LeaveAtStop(bool acceptFailed) {
  if (accepting_.fetch_sub(1) != 1) return;
  if (acceptFailed) WriteLog("ERROR: Cannot accept client");
  // The port is free once the last has left.
  listenSocket_.Close();
  finished_ = true;
}

}  // namespace quorvex
