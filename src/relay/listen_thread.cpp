#include "relay/listen_thread.h"

#include "log/activity_log.h"
#include "platform/thread.h"
#include "relay/addresses.h"
#include "relay/client_thread.h"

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

}  // namespace

TListenThread::TListenThread(SessionSlots& slots, RelaySettings settings)
    : slots_(slots), settings_(std::move(settings)) {}

bool TListenThread::Start(std::shared_ptr<TListenThread> listener) {
  return StartDetachedThread([listener] { listener->Execute(); }, ListenerStackSize);
}

bool TListenThread::SetUp() {
  if (SocketStartup result = SocketLayerStartup(); result != SocketStartup::Started) {
    WriteLog(StartupMessage(result));
    return false;
  }
  listenSocket_ = OwnedSocket(OpenTcpSocket());
  if (!listenSocket_.Valid()) {
    WriteLog("ERROR: Cannot create listen socket");
    return false;
  }
  if (!BindAnyAddress(listenSocket_.Get(), static_cast<std::uint16_t>(settings_.Inport & 0xFFFF)) ||
      !ListenOn(listenSocket_.Get(), ListenBacklog)) {
    WriteLog("ERROR: Transport endpoint already in use");
    return false;
  }
  boundPort_ = LocalPort(listenSocket_.Get());
  return true;
}

void TListenThread::Execute() {
  if (SetUp()) {
    while (!Terminated()) {
      // A failed allocation costs the client at hand, never the listener.
      try {
        AcceptOne();
      } catch (const std::exception&) {
      }
    }
  } else {
    Terminate();
  }
  // The stop has woken the accept; the port is free once the run is over.
  listenSocket_.Close();
  finished_ = true;
}

void TListenThread::AcceptOne() {
  AcceptResult accepted = AcceptClient(listenSocket_.Get());
  if (accepted.socket == InvalidSocket) {
    if (accepted.failure == AcceptFailure::Interrupted) return;
    WriteLog("ERROR: Cannot accept client");
    if (accepted.failure == AcceptFailure::Lasting && !Terminated()) SleepMilliseconds(AcceptFailurePauseMs);
    return;
  }
  OwnedSocket client(accepted.socket);
  std::string clientAddress;
  bool admitted = false;
  try {
    clientAddress = FormatDottedIPv4(accepted.peerAddress);
    if (!IsKnownHost(settings_.Knownhosts, clientAddress)) {
      WriteLog("WARNING: Access denied from IP = " + clientAddress);
    } else if (!slots_.HasFreeSlot()) {
      WriteLog("WARNING: Maximum number of sessions exceeded from IP = " + clientAddress);
    } else {
      admitted = true;
    }
  } catch (const std::exception&) {
    admitted = false;  // the client is refused; the listener goes on
  }
  if (admitted) {
    Serve(std::move(client), clientAddress);
  } else {
    client.ShutDownAndClose();
  }
}

void TListenThread::Serve(OwnedSocket client, const std::string& clientAddress) {
  slots_.TakeSlot();
  std::unique_ptr<TClientThread> session;
  try {
    SessionSettings forSession{settings_.Outport, settings_.Remotehost, settings_.remoteConnectTimeoutMs};
    session = std::make_unique<TClientThread>(slots_, std::move(client), std::move(forSession), clientAddress);
  } catch (const std::bad_alloc&) {
    // No session owns the client yet.
    client.ShutDownAndClose();
  }
  // A session that could not start has already shut down and closed its
  // client; only the slot is left to give back.
  bool started = false;
  if (session) {
    try {
      started = TClientThread::Start(std::move(session));
    } catch (const std::bad_alloc&) {
    }
  }
  if (!started) {
    slots_.GiveBackSlot();
    WriteLog("ERROR: Cannot create session thread from IP = " + clientAddress);
  }
}

}  // namespace quorvex
