#include "service/status_client.h"

#include "relay/relay_rule.h"

#include <chrono>

namespace quorvex {
namespace {

/// The answer's body after its status line and headers, when it is a 200.
bool BodyOf(const std::string& answer, std::string& body) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos || answer.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  body = answer.substr(end + 4);
  return true;
}

/// The exchange itself, with the socket layer started around it.
bool Ask(const IpAddress& address, std::uint16_t port, std::string& answer) {
  OwnedSocket socket(OpenTcpSocket(address.family, SocketMode::NonBlocking));
  if (!socket.Valid() || !ConnectTo(socket.Get(), address, port, StatusClientTimeoutMs, SocketMode::NonBlocking))
    return false;
  const std::string request = "GET / HTTP/1.1\r\nHost: quorvex\r\nConnection: close\r\n\r\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StatusClientTimeoutMs);
  std::size_t sent = 0;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    SocketEvents found, unused;
    if (!WaitForEither(socket.Get(), {true, sent < request.size()}, socket.Get(), {}, static_cast<int>(left.count()),
                       found, unused))
      return false;
    if (sent < request.size() && found.writable) {
      SendResult result = SendSome(socket.Get(), request.data() + sent, request.size() - sent);
      if (result.failed) return false;
      sent += result.count;
    }
    if (!found.readable) continue;
    ReceiveResult got = ReceiveSome(socket.Get(), buffer, sizeof buffer);
    if (got.status == ReceiveStatus::Closed) return true;
    if (got.status == ReceiveStatus::Data) answer.append(buffer, got.count);
    else if (got.status != ReceiveStatus::WouldBlock) return !answer.empty();
  }
}

}  // namespace

bool FetchStatusTable(const StatusSettings& settings, const std::string& iniPath, std::string& text) {
  const auto port = static_cast<std::uint16_t>(settings.Port & 0xFFFF);
  if (port == 0) {
    text = "quorvex: no status port is set: [Status] of " + iniPath + " has no Port";
    return false;
  }
  const ListenAddresses listen = ParseListenAddresses(settings.Address);
  if (listen.addresses.size() != 1 || !listen.invalid.empty()) {
    text = "quorvex: the status port's Address \"" + settings.Address + "\" in " + iniPath + " is not one address";
    return false;
  }
  IpAddress address = listen.addresses.front();
  // A port on every address is asked on this machine's loopback.
  if (address == IpAddress{address.family, {}}) {
    if (address.family == AddressFamily::IPv4) {
      address.bytes[0] = 127;
      address.bytes[3] = 1;
    } else {
      address.bytes[15] = 1;
    }
  }
  const std::string where = ListenEndpoint{address, port}.AddressText() + " port " + std::to_string(port);
  std::string answer;
  bool answered = false;
  if (SocketLayerStartup() == SocketStartup::Started) {
    answered = Ask(address, port, answer);
    SocketLayerShutdown();
  }
  if (!answered) {
    text = "quorvex: nothing answers on the status port, " + where + ": is the service running?";
    return false;
  }
  if (!BodyOf(answer, text)) {
    text = "quorvex: the status port, " + where + ", gave no table";
    return false;
  }
  return true;
}

}  // namespace quorvex
