#include "relay/listen_thread.h"

#include "log/activity_log.h"
#include "platform/thread.h"
#include "relay/addresses.h"
#include "relay/client_thread.h"

namespace quorvex {
namespace {

const char* StartupMessage(int result) {
  switch (result) {
    case SocketVersionNotSupported: return "ERROR: TCP/IP sockets version not supported (1.1 or higher required)";
    case SocketSystemNotReady: return "ERROR: TCP/IP sockets not ready";
    case SocketVersionRefused: return "ERROR: TCP/IP sockets not supported";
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
  if (int result = SocketLayerStartup(); result != 0) {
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
    AcceptResult accepted = AcceptClient(listenSocket_);
    if (accepted.socket == InvalidSocket) {
      if (accepted.failure == AcceptFailure::Interrupted) continue;
      WriteLog("ERROR: Cannot accept client");
      if (accepted.failure == AcceptFailure::Lasting && !Terminated()) SleepMilliseconds(AcceptFailurePauseMs);
      continue;
    }
    std::string clientAddress = FormatDottedIPv4(accepted.peerAddress);
    if (!IsKnownHost(Knownhosts, clientAddress)) {
      WriteLog("WARNING: Access denied from IP = " + clientAddress);
      Refuse(accepted.socket);
      continue;
    }
    if (!service_.HasFreeSlot()) {
      WriteLog("WARNING: Maximum number of sessions exceeded from IP = " + clientAddress);
      Refuse(accepted.socket);
      continue;
    }
    Serve(accepted.socket, clientAddress);
  }
  finished_ = true;
}

void TListenThread::Serve(SocketHandle client, const std::string& clientAddress) {
  service_.TakeSlot();
  auto session = std::make_unique<TClientThread>(service_, client, Outport, Remotehost, clientAddress);
  // A session that could not start has already shut down and closed its
  // client; only the slot is left to give back.
  if (!TClientThread::Start(std::move(session))) {
    WriteLog("ERROR: Cannot create session thread from IP = " + clientAddress);
    service_.GiveBackSlot();
  }
}

void TListenThread::Refuse(SocketHandle client) {
  ShutdownBoth(client);
  CloseSocket(client);
}

}  // namespace quorvex
