#include "service/status_server.h"

#include "log/activity_log.h"
#include "platform/thread.h"
#include "relay/relay_rule.h"
#include "service/status_request.h"

#include <chrono>

namespace quorvex {
namespace {

/// The status thread is one of a kind, as the listener's is.
constexpr std::size_t kStatusStackSize = 256 * 1024;

/// Most time an answer may take to be taken by its client.
constexpr int kAnswerDeadlineMs = 2000;

std::string Answer(const char* status, const char* type, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

/// Sends all of `bytes` before the deadline; false when the client does
/// not take them in time or has gone.
bool SendWithin(SocketHandle socket, const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    SendResult result = SendSome(socket, bytes.data() + sent, bytes.size() - sent);
    if (result.failed) return false;
    sent += result.count;
    if (sent == bytes.size()) break;
    const int left = MillisecondsLeft(deadline);
    SocketEvents found, unused;
    if (left == 0 || !WaitForEither(socket, {false, true}, socket, {}, left, found, unused)) return false;
  }
  return true;
}

}  // namespace

StatusServer::StatusServer(StatusSettings settings, std::function<ServiceStatus()> read)
    : settings_(std::move(settings)), read_(std::move(read)), allowed_(settings_.Allow) {}

bool StatusServer::Listen(std::string& where) {
  const auto port = static_cast<std::uint16_t>(settings_.Port & 0xFFFF);
  where = settings_.Address + " port " + std::to_string(port);
  const ListenAddresses address = ParseListenAddresses(settings_.Address);
  if (address.addresses.size() != 1 || !address.invalid.empty()) {
    WriteLog("ERROR: Cannot listen on the status port: " + settings_.Address + " is not one address");
    return false;
  }
  if (SocketLayerStartup() != SocketStartup::Started) {
    WriteLog("ERROR: Cannot listen on the status port " + where + ": no socket layer");
    return false;
  }
  listenSocket_ = OwnedSocket(OpenTcpSocket(address.addresses.front().family));
  if (!listenSocket_.Valid() || !BindAddress(listenSocket_.Get(), address.addresses.front(), port) ||
      !ListenOn(listenSocket_.Get(), 16)) {
    listenSocket_.Close();
    WriteLog("ERROR: Cannot listen on the status port " + where);
    return false;
  }
  WriteLog("SUCCESS: Status port UP on " + where);
  return true;
}

bool StatusServer::Start(std::shared_ptr<StatusServer> server) {
  return StartDetachedThread([server] { server->Run(); }, kStatusStackSize);
}

std::array<std::uint64_t, StatusResultCount> StatusServer::Results() const {
  std::array<std::uint64_t, StatusResultCount> results{};
  for (std::size_t i = 0; i < StatusResultCount; ++i) results[i] = results_[i].load();
  return results;
}

void StatusServer::Run() {
  while (!terminated_) {
    AcceptResult accepted = AcceptClient(listenSocket_.Get(), SocketMode::NonBlocking);
    if (accepted.socket == InvalidSocket) {
      // The stop's shutdown fails every accept; anything else is passing.
      if (terminated_ || SocketLayerIsDown()) break;
      if (accepted.failure == AcceptFailure::Lasting) SleepMilliseconds(100);
      continue;
    }
    // A failed allocation costs this client its answer, never the thread.
    try {
      Serve(OwnedSocket(accepted.socket), accepted.peer);
    } catch (const std::exception&) {
    }
  }
  listenSocket_.Close();
}

void StatusServer::Serve(OwnedSocket client, const IpAddress& peer) {
  if (!allowed_.Contain(peer)) {
    Count(StatusResult::Refused);
    client.ShutDownAndClose();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StatusRequestDeadlineMs);
  std::string received;
  RequestHead head;
  char buffer[2048];
  for (;;) {
    head = ReadRequestHead(received);
    if (head.state != RequestState::Incomplete) break;
    const int left = MillisecondsLeft(deadline);
    SocketEvents found, unused;
    if (left == 0 || !WaitForEither(client.Get(), {true, false}, client.Get(), {}, left, found, unused)) {
      Count(StatusResult::TimedOut);
      client.ShutDownAndClose();
      return;
    }
    ReceiveResult got = ReceiveSome(client.Get(), buffer, sizeof buffer);
    if (got.status == ReceiveStatus::WouldBlock) continue;
    if (got.status != ReceiveStatus::Data) {
      Count(StatusResult::Malformed);
      client.Close();
      return;
    }
    received.append(buffer, got.count);
  }
  std::string answer;
  StatusResult result = StatusResult::Served;
  if (head.state == RequestState::TooLarge) {
    result = StatusResult::TooLarge;
    answer = Answer("431 Request Header Fields Too Large", "text/plain; charset=utf-8", "request too large\n");
  } else if (head.state == RequestState::Malformed) {
    result = StatusResult::Malformed;
    answer = Answer("400 Bad Request", "text/plain; charset=utf-8", "bad request\n");
  } else if (head.path != "/metrics" && head.path != "/") {
    result = StatusResult::NotFound;
    answer = Answer("404 Not Found", "text/plain; charset=utf-8", "not found: GET /metrics or GET /\n");
  } else if (head.method != "GET") {
    result = StatusResult::MethodNotAllowed;
    answer = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Length: 19\r\nConnection: close\r\n\r\nonly GET is served\n";
  } else {
    // Counted before the figures are read, so a scrape sees itself.
    Count(result);
    ServiceStatus status = read_();
    status.statusRequests = Results();
    answer = head.path == "/metrics"
                 ? Answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", MetricsText(status))
                 : Answer("200 OK", "text/plain; charset=utf-8", StatusTable(status));
  }
  if (result != StatusResult::Served) Count(result);
  SendWithin(client.Get(), answer, std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerDeadlineMs));
  client.ShutDownAndClose();
}

}  // namespace quorvex
