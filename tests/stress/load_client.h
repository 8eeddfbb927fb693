#pragma once
// A bounded load client for the relay, and the echo peer it talks to
// through it. Both work on loopback only.

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvex::testing {

/// The echo peer (quorvex_stress_peer) in a child process of its own, so
/// that its descriptors do not count against the test's. It ends when this
/// object goes, or after its own time limit.
class PeerProcess {
public:
  explicit PeerProcess(const std::string& address = "127.0.0.1",
                       std::chrono::seconds lifetime = std::chrono::seconds(900));
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  /// The port it listens on; 0 when it did not start.
  std::uint16_t port() const { return port_; }
  /// How many connections it has accepted so far; -1 when it did not answer.
  long Accepted();

private:
  std::string ReadLine(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string buffered_;
  std::uint16_t port_ = 0;
};

/// Many sessions through the relay at once, driven by one thread with
/// non-blocking sockets. Each session greets with its own number and then
/// sends bytes of its own pattern, which the echo peer sends back.
class LoadClient {
public:
  /// Sessions go to 127.0.0.1:`port`.
  explicit LoadClient(std::uint16_t port);
  ~LoadClient();
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  /// Opens `count` more sessions, keeping at most `window` whose greeting
  /// has not come back yet (the relay's accept queue is short). A session
  /// whose greeting comes back is live; one that the relay ends first is
  /// refused. Stops at `timeout`, leaving the rest untried.
  void Open(int count, int window, std::chrono::milliseconds timeout);

  int live() const;
  int refused() const { return refused_; }
  /// Sessions that could not even connect, or failed otherwise.
  int failed() const { return failed_; }

  /// Every live session sends `bytes` of its own pattern, at most
  /// `parallel` at a time, and reads the echo back. Returns how many got
  /// exactly their own bytes back.
  int Exchange(std::size_t bytes, int parallel, std::chrono::milliseconds timeout);

  /// Waits until the relay has ended every live session; returns how many
  /// it ended.
  int WaitForEnds(std::chrono::milliseconds timeout);

  /// Ends every session with an orderly close.
  void CloseAll();

private:
  struct Session;
  void Watch(std::size_t index, std::uint32_t events, bool added);
  void Drop(std::size_t index);

  std::uint16_t port_;
  int epoll_ = -1;
  std::vector<Session> sessions_;
  int refused_ = 0;
  int failed_ = 0;
};

}  // namespace quorvex::testing
