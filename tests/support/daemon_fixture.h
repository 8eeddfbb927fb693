#pragma once
// Runs the real quorvex executable from a temp directory of its own, with
// its own quorvex.ini, and reads its real log.

#include "support/loopback.h"
#include "support/test_log.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace quorvex::testing {

/// Path of the built executable.
std::string QuorvexExecutable();

/// Settings text for a quorvex.ini. An inport of 0 lets the system pick the
/// port; StartServing() reads it back.
std::string IniText(int inport, int outport, const std::string& remotehost, const std::string& knownhosts,
                    int maxSessions);

/// Sets the descriptor limit of a running process. Only the soft limit
/// moves: the relay raises it to the hard one at start only, and a lowered
/// hard limit could not be raised again without CAP_SYS_RESOURCE.
bool LimitDescriptors(pid_t pid, rlim_t count);

/// One copy of the executable in a temp directory, started and stopped as
/// a daemon. The process is killed (by its PID) if a test leaves it running.
class RelayProcess {
public:
  /// Copies the executable; writes quorvex.ini beside it unless `ini` is empty.
  explicit RelayProcess(const std::optional<std::string>& ini);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  /// Starts it in the foreground with `arguments`. Standard output and
  /// error go to files in its directory.
  void Start(const std::vector<std::string>& arguments = {});
  /// Starts it as the last argument of `wrapper` (a program and its
  /// arguments that end by running the executable, such as setpriv).
  void StartUnder(const std::vector<std::string>& wrapper);

  /// Starts it and waits until it serves: its listening socket is up and the
  /// start handler has written its last line (a client served before that
  /// line would log ahead of it). port() is then the port it listens on.
  ::testing::AssertionResult StartServing(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::uint16_t port() const { return port_; }

  /// The port of the listening socket the process holds now, found through
  /// its descriptors' inodes in its own network namespace; 0 when none.
  /// `table` is "tcp" for IPv4 sockets, "tcp6" for IPv6 ones.
  std::uint16_t ListeningPort(const std::string& table = "tcp") const;
  /// The ports of every listening socket it holds now, one per socket.
  std::vector<std::uint16_t> ListeningPorts(const std::string& table = "tcp") const;

  /// Sends `signal` and waits up to `timeout` for the exit; the exit code,
  /// or nothing if it did not end (it is then killed).
  std::optional<int> Stop(int signal, std::chrono::milliseconds timeout);

  /// Waits up to `timeout` for the process to exit by itself.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

  bool Running();
  pid_t pid() const { return pid_; }

  /// Runs it to completion with `arguments` (INSTALL and friends).
  int Run(const std::vector<std::string>& arguments, std::string& out, std::string& err);

  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path logFile() const { return dir_.path() / "quorvex.log"; }
  std::vector<std::string> Messages() const { return LogMessages(logFile()); }
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int Count(const std::string& text) const;

  /// The number of descriptors the process holds open now.
  int OpenDescriptors() const;
  /// The number of those that are sockets: the listener's and the sessions',
  /// leaving out the pipes a pool may keep.
  int OpenSockets() const;
  /// The number of descriptors once the count has held still for 200 ms: a
  /// log line keeps the file (and a look for the syslog socket) open for a
  /// moment after the line shows, so a count taken right after a line may
  /// hold one of those.
  int SettledDescriptors() const;
  /// The number of threads of the process now.
  int Threads() const;
  /// Whether one of its threads sits in accept(), which has already taken
  /// the descriptor the next client will get.
  bool BlockedInAccept() const;
  /// How many of its threads sit in accept() now.
  int ThreadsInAccept() const;

  /// Whether `client` is relayed both ways to a new connection that `at`
  /// takes within `wait`; that connection goes to `remote`.
  ::testing::AssertionResult Relayed(Fd& client, Fd& remote, LoopbackListener& at,
                                     std::chrono::seconds wait) const;

private:
  TempDir dir_;
  std::filesystem::path exe_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::uint16_t port_ = 0;
};

/// Makes the relay's directory read-only, even for root, but for the files
/// its runs write their standard output and error to, which are bound in
/// from `writable`. Only in a mount namespace of the caller's own (unshared,
/// with / private): the mounts are made there. False, with the failing
/// step on standard error, when a mount fails.
bool MountRelayDirectoryReadOnly(const RelayProcess& relay, const std::filesystem::path& writable);

/// Undoes MountRelayDirectoryReadOnly; false when the directory stays read-only.
bool UnmountRelayDirectory(const RelayProcess& relay);

}  // namespace quorvex::testing
