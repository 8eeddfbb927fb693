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

TListenThread::TListenThread(std::shared_ptr<RelayRule> rule, ListenEndpoint endpoint,
                             std::function<void()> onSetUpFailure)
    : rule_(std::move(rule)), endpoint_(endpoint), onSetUpFailure_(std::move(onSetUpFailure)) {}

bool TListenThread::Start(std::shared_ptr<TListenThread> listener) {
  // Before the threads that serve sessions allocate.
  LimitHeapSpread();
  return StartDetachedThread([listener] { listener->Execute(); }, ListenerStackSize);
}

std::shared_ptr<RelayRule> TListenThread::Rule() const {
  std::lock_guard lock(ruleMutex_);
  return rule_;
}

void TListenThread::SwitchRule(std::shared_ptr<RelayRule> rule) {
  std::lock_guard lock(ruleMutex_);
  rule_ = std::move(rule);
}

std::optional<ListenFailure> TListenThread::Listen() {
  std::optional<ListenFailure> failure = SetUp();
  setUp_ = !failure;
  return failure;
}

void TListenThread::LetGo() {
  letGo_ = true;
  Terminate();
  std::lock_guard lock(socketMutex_);
  if (listenSocket_.Valid()) WakeAccepts(listenSocket_.Get());
}

std::optional<ListenFailure> TListenThread::SetUp() {
  if (SocketStartup result = SocketLayerStartup(); result != SocketStartup::Started)
    return ListenFailure{StartupMessage(result), "the socket layer did not start"};
  // The IPv6 port's lines name it, so that they are not taken for the
  // IPv4 port's, which goes on serving whatever the IPv6 one does.
  const bool v6 = endpoint_.address.family == AddressFamily::IPv6;
  OwnedSocket opened(OpenTcpSocket(endpoint_.address.family));
  if (!opened.Valid()) {
    return ListenFailure{v6 ? "ERROR: Cannot create IPv6 listen socket" : "ERROR: Cannot create listen socket",
                         "socket() failed (" + LastSocketError() + ")"};
  }
  // The log keeps its one line for both; the reason tells them apart.
  const char* inUse = v6 ? "ERROR: IPv6 transport endpoint already in use" : "ERROR: Transport endpoint already in use";
  if (!BindAddress(opened.Get(), endpoint_.address, endpoint_.port))
    return ListenFailure{inUse, "bind() failed (" + LastSocketError() + ")"};
  if (!ListenOn(opened.Get(), ListenBacklog)) return ListenFailure{inUse, "listen() failed (" + LastSocketError() + ")"};
  boundPort_ = LocalPort(opened.Get());
  std::lock_guard lock(socketMutex_);
  listenSocket_ = std::move(opened);
  return std::nullopt;
}

void TListenThread::Execute() {
  if (!setUp_) {
    if (std::optional<ListenFailure> failure = SetUp()) {
      if (!letGo_) WriteLog(Rule()->Line(failure->line));
      // A set-up cut short by the stop's shutdown of the socket layer is
      // the stop, not a failure.
      const bool stopping = Terminated();
      Terminate();
      finished_ = true;
      if (!stopping && onSetUpFailure_) onSetUpFailure_();
      return;
    }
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
        WriteLog(Rule()->Line("ERROR: Cannot accept client"));
        // One thread waiting out the failure is enough.
        if (LeaveUnlessLast()) return;
        SleepMilliseconds(AcceptFailurePauseMs);
        break;
      case AcceptFailure::Transient: WriteLog(Rule()->Line("ERROR: Cannot accept client")); break;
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
  // The wake of a listener let go (Win32's), or a client that came as it
  // went: the rule no longer serves here.
  if (letGo_) {
    client.ShutDownAndClose();
    return {};
  }
  Admitted admitted;
  bool admit = false;
  try {
    // One snapshot for the whole of this client: a reload between the
    // tests must not admit it by one list and count it by another's slots.
    admitted.rule = Rule();
    const RelayRule& rule = *admitted.rule;
    admitted.clientAddress = FormatIpAddress(accepted.peer);
    if (rule.ExpectsProxyHeader(accepted.peer)) {
      // Its client is not known before its header, which may take seconds:
      // the session's thread reads it and admits the client it names, so
      // that no accepting thread waits for it. Each waiting one holds a
      // thread, so only as many wait as sessions may run.
      admitted.awaitsHeader = rule.Slots().TryTakeHeaderWait();
      admit = admitted.awaitsHeader;
      if (!admit) {
        if (RuleActivity* activity = rule.Activity()) activity->RefusedByLimit();
        WriteLog(rule.Line("WARNING: Maximum number of sessions exceeded from IP = " + admitted.clientAddress));
      }
    } else {
      admit = rule.AdmitClient(accepted.peer, admitted.clientAddress, accepted.peerPort, admitted.record);
    }
  } catch (const std::exception&) {
    admit = false;  // the client is refused; the listener goes on
  }
  if (!admit) {
    client.ShutDownAndClose();
    return {};
  }
  try {
    std::optional<SocketEndpoint> balancer;
    if (admitted.awaitsHeader) balancer = SocketEndpoint{accepted.peer, accepted.peerPort};
    admitted.session = std::make_unique<TClientThread>(admitted.rule->Slots(), std::move(client),
                                                       RelayRule::SharedSessionSettings(admitted.rule),
                                                       admitted.clientAddress, admitted.record, balancer);
  } catch (const std::bad_alloc&) {
    // No session was made, so none owns the header wait; the client is
    // closed here, or was already by the half-made session's members.
    client.ShutDownAndClose();
    if (admitted.awaitsHeader) admitted.rule->Slots().GiveBackHeaderWait();
    NoSessionFor(admitted);
    if (admitted.record) admitted.rule->Activity()->End(admitted.record, SessionEnd::Failed);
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
  if (!started) NoSessionFor(admitted);
}

void TListenThread::NoSessionFor(const Admitted& admitted) {
  // A session that awaited its header gave its wait back as it went.
  if (!admitted.awaitsHeader) admitted.rule->Slots().GiveBackSlot();
  WriteLog(admitted.rule->Line("ERROR: Cannot create session thread from IP = " + admitted.clientAddress));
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
  // A listener a reload let go was woken on purpose: nothing failed.
  if (acceptFailed && !letGo_) WriteLog(Rule()->Line("ERROR: Cannot accept client"));
  // The port is free once the last has left.
  {
    std::lock_guard lock(socketMutex_);
    listenSocket_.Close();
  }
  finished_ = true;
}

}  // namespace quorvex
