#pragma once
// The status port: a small HTTP/1.1 server on a thread of its own that
// answers one request at a time with the service's figures. Nothing a
// client sends there reaches the relay: a request is read up to a limit
// and a deadline, answered and closed.

#include "platform/sockets.h"
#include "relay/networks.h"
#include "service/status_text.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvex {

/// How long a client may take to send its request's head.
inline constexpr int StatusRequestDeadlineMs = 2000;

/// The [Status] section of quorvex.ini.
struct StatusSettings {
  std::int32_t Port = 0;                     ///< 0 or absent: no status port
  std::string Address = "127.0.0.1";         ///< where it listens
  std::string Allow = "127.0.0.0/8, ::1/128";  ///< the networks that may ask
};

/// Serves GET /metrics and GET / from what `read` gives at each request.
class StatusServer : public std::enable_shared_from_this<StatusServer> {
public:
  StatusServer(StatusSettings settings, std::function<ServiceStatus()> read);

  /// Sets up the port on the calling thread; logs its error line and gives
  /// false when it cannot. `where` gets the address and port in words.
  bool Listen(std::string& where);
  /// Serves on a thread of its own, which keeps the server alive.
  static bool Start(std::shared_ptr<StatusServer> server);
  /// Asks the thread to end; the stop's shutdown of the socket layer then
  /// cuts its accept.
  void Terminate() { terminated_ = true; }

  /// Requests so far, by result.
  std::array<std::uint64_t, StatusResultCount> Results() const;

  /// Answers one client on the calling thread: reads its request within
  /// the deadline, answers and closes it.
  void Serve(OwnedSocket client, const IpAddress& peer);

private:
  void Run();
  void Count(StatusResult result) { results_[static_cast<std::size_t>(result)].fetch_add(1); }

  StatusSettings settings_;
  std::function<ServiceStatus()> read_;
  KnownNetworks allowed_;
  OwnedSocket listenSocket_;
  std::atomic<bool> terminated_{false};
  std::array<std::atomic<std::uint64_t>, StatusResultCount> results_{};
};

}  // namespace quorvex
