#include "relay/client_thread.h"

#include "log/activity_log.h"
#include "platform/relay_transfer.h"
#include "platform/thread.h"
#include "relay/addresses.h"

namespace quorvex {
namespace {

/// A side that reports a reset this many times in a row has ended; a single
/// reset is passed over.
constexpr int kResetsThatEndSession = 2;

/// One direction of the relay: moves what `from` has to `to`. False when
/// `from` has ended.
bool Forward(SocketHandle from, SocketHandle to, RelayBuffer& buffer, int& resetsInARow) {
  switch (ForwardOnce(from, to, buffer).status) {
    case ReceiveStatus::Data:
      resetsInARow = 0;
      return true;
    case ReceiveStatus::Reset:
      return ++resetsInARow < kResetsThatEndSession;
    case ReceiveStatus::Closed:
    case ReceiveStatus::Failed:
      break;
  }
  return false;
}

}  // namespace

TClientThread::TClientThread(SessionSlots& slots, SocketHandle clientSocket, std::int32_t outport,
                             std::string remotehost, std::string clientAddress)
    : slots_(slots),
      Outport(outport),
      Remotehost(std::move(remotehost)),
      clientAddress_(std::move(clientAddress)),
      clientSocket_(clientSocket) {}

TClientThread::~TClientThread() {
  // Only a session that never ran still holds its client here.
  if (clientSocket_ != InvalidSocket) {
    ShutdownBoth(clientSocket_);
    CloseSocket(clientSocket_);
  }
  if (remoteSocket_ != InvalidSocket) CloseSocket(remoteSocket_);
}

bool TClientThread::Start(std::unique_ptr<TClientThread> session) {
  std::shared_ptr<TClientThread> owned(std::move(session));
  return StartDetachedThread([owned] { owned->Execute(); }, SessionStackSize);
}

void TClientThread::Execute() {
  std::string remoteEntry;
  if (!ConnectToRemote(remoteEntry)) {
    EndWithoutRemote();
    return;
  }
  WriteLog("SUCCESS: Connection established from IP = " + clientAddress_ + ". Redirection to host " +
           remoteEntry + ":" + std::to_string(Outport));
  SetKeepAlive(remoteSocket_);
  Relay();
  WriteLog("SUCCESS: Session closed from IP = " + clientAddress_);
  slots_.GiveBackSlot();
  ShutdownBoth(clientSocket_);
  ShutdownBoth(remoteSocket_);
  CloseSocket(clientSocket_);
  CloseSocket(remoteSocket_);
  clientSocket_ = remoteSocket_ = InvalidSocket;
}

bool TClientThread::ConnectToRemote(std::string& chosenEntry) {
  const auto port = static_cast<std::uint16_t>(Outport & 0xFFFF);
  bool triedOnce = false;
  for (const std::string& entry : ParseRemoteList(Remotehost)) {
    // A socket that failed to connect cannot connect again here, so every
    // attempt after the first gets a fresh one.
    if (triedOnce) {
      CloseSocket(remoteSocket_);
      remoteSocket_ = InvalidSocket;
    }
    if (remoteSocket_ == InvalidSocket) {
      remoteSocket_ = OpenTcpSocket();
      // Only the session's one socket failing is its own error; a later
      // attempt without a socket fails as an attempt, and the walk goes on.
      if (remoteSocket_ == InvalidSocket && !triedOnce) {
        WriteLog("ERROR: Cannot create socket");
        return false;
      }
    }
    triedOnce = true;
    std::optional<std::uint32_t> address = ParseDottedIPv4(entry);
    if (remoteSocket_ != InvalidSocket && address && ConnectTo(remoteSocket_, *address, port, RemoteConnectTimeoutMs)) {
      chosenEntry = entry;
      return true;
    }
    WriteLog("ERROR: Cannot connect to remote server " + entry);
  }
  WriteLog("ERROR: FATAL Cannot connect to all servers");
  return false;
}

void TClientThread::Relay() {
  // Allocated on first use, if ever: where the bytes move inside the kernel
  // the session holds no buffer.
  RelayBuffer buffer(RelayBufferSize);
  int clientResets = 0;
  int remoteResets = 0;
  for (;;) {
    Readiness ready;
    if (!WaitReadable(clientSocket_, remoteSocket_, ready)) return;
    // The client side is served first in every pass.
    if (ready.first && !Forward(clientSocket_, remoteSocket_, buffer, clientResets)) return;
    if (ready.second && !Forward(remoteSocket_, clientSocket_, buffer, remoteResets)) return;
  }
}

void TClientThread::EndWithoutRemote() {
  slots_.GiveBackSlot();
  ShutdownBoth(clientSocket_);
  CloseSocket(clientSocket_);
  clientSocket_ = InvalidSocket;
  if (remoteSocket_ != InvalidSocket) CloseSocket(remoteSocket_);
  remoteSocket_ = InvalidSocket;
}

}  // namespace quorvex
