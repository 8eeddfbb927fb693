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

TListenThread::TListenThread(SessionSlots& service, std::int32_t inport, std::int32_t outport,
                             std::string remotehost, std::string knownhosts)
    : service_(service),
      Inport(inport),
      Outport(outport),
      Remotehost(std::move(remotehost)),
      Knownhosts(std::move(knownhosts)) {}

bool TListenThread::Start(std::shared_ptr<TListenThread> listener) {
  return StartDetachedThread([listener] { listener->Execute(); }, ListenerStackSize);
}

bool TListenThread::SetUp() {
  if (SocketStartup result = SocketLayerStartup(); result != SocketStartup::Started) {
    WriteLog(StartupMessage(result));
    return false;
  }
  listenSocket_ = OpenTcpSocket();
  if (listenSocket_ == InvalidSocket) {
    WriteLog("ERROR: Cannot create listen socket");
    return false;
  }
  // The listening socket is never closed here, on any path: the socket
  // layer's shutdown at stop releases it.
  if (!BindAnyAddress(listenSocket_, static_cast<std::uint16_t>(Inport & 0xFFFF)) ||
      !ListenOn(listenSocket_, ListenBacklog)) {
    WriteLog("ERROR: Transport endpoint already in use");
    return false;
  }
  boundPort_ = LocalPort(listenSocket_);
  return true;
}

void TListenThread::Execute() {
  if (!SetUp()) {
    Terminate();
    finished_ = true;
    return;
  }
  while (!Terminated()) {
    // A failed allocation costs the client at hand, never the listener.
    try {
      AcceptOne();
    } catch (const std::exception&) {
    }
  }
  finished_ = true;
}

void TListenThread::AcceptOne() {
  AcceptResult accepted = AcceptClient(listenSocket_);
  if (accepted.socket == InvalidSocket) {
    if (accepted.failure == AcceptFailure::Interrupted) return;
    WriteLog("ERROR: Cannot accept client");
    if (accepted.failure == AcceptFailure::Lasting && !Terminated()) SleepMilliseconds(AcceptFailurePauseMs);
    return;
  }
  std::string clientAddress;
  bool admitted = false;
  try {
    clientAddress = FormatDottedIPv4(accepted.peerAddress);
    if (!IsKnownHost(Knownhosts, clientAddress)) {
      WriteLog("WARNING: Access denied from IP = " + clientAddress);
    } else if (!service_.HasFreeSlot()) {
      WriteLog("WARNING: Maximum number of sessions exceeded from IP = " + clientAddress);
    } else {
      admitted = true;
    }
  } catch (const std::exception&) {
    admitted = false;  // the client is refused; the listener goes on
  }
  if (admitted) {
    Serve(accepted.socket, clientAddress);
  } else {
    Refuse(accepted.socket);
  }
}

void TListenThread::Serve(SocketHandle client, const std::string& clientAddress) {
  service_.TakeSlot();
  std::unique_ptr<TClientThread> session;
  try {
    session = std::make_unique<TClientThread>(service_, client, Outport, Remotehost, clientAddress);
  } catch (const std::bad_alloc&) {
    // No session owns the client yet.
    Refuse(client);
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
    service_.GiveBackSlot();
    WriteLog("ERROR: Cannot create session thread from IP = " + clientAddress);
  }
}

void TListenThread::Refuse(SocketHandle client) {
  ShutdownBoth(client);
  CloseSocket(client);
}

}  // namespace quorvex
