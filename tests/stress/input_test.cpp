// Bad input through the real executable: settings files that no admin
// would write.

#include "support/child_check.h"
#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

// What the one client of a case must meet. The two refusals look alike from outside, with the
// client closed and the backend untouched, so only the relay's log line tells them apart.
enum class Outcome { Relayed, AccessDenied, NoRemote };

struct SettingsCase {
  std::string name;
  std::string ini;
  // The port also shows whether the file was understood: cases whose Inport is not usable expect
  // 8080, the others 20001.
  std::uint16_t port;  ///< the port the relay must bind
  Outcome client;      ///< what happens to a client from 127.0.0.1
};

std::string Junk(std::size_t size, std::uint32_t seed) { return PatternBytes(size, seed); }

/// Every case in a private network namespace, so that those falling back
/// to the default port 8080 cannot meet anything else on the machine.
bool BadSettingsFilesStartWithTheRulesAndNeverCrash() {
  // This moves the calling process itself into the new namespace, which is why the whole function
  // runs in a child.
  if (::unshare(CLONE_NEWNET) != 0) return Report(false, "unshare(CLONE_NEWNET)");
  if (std::system("ip link set lo up") != 0) return Report(false, "ip link set lo up");
  // A socket belongs to the namespace it was made in, so the backend has to come after the
  // unshare.
  LoopbackListener backend;
  // Nothing else lives in this namespace: written-out ports cannot be taken.
  const std::uint16_t p = 20001, other = 20002;
  const std::string b = std::to_string(backend.port());
  const std::string good = "[Redirection]\r\nInport=" + std::to_string(p) + "\r\nOutport=" + b +
                           "\r\nRemotehost=127.0.0.1\r\nKnownhosts=127.0.0.1\r\nMaxSessions=5\r\n";
  const std::string longValue(100000, '7');
  // Built by count, because a literal "\0" would convert to an empty string.
  const std::string nul(1, '\0');

  const std::vector<SettingsCase> cases = {
      {"huge: 17 MiB of lines after the section", good + std::string(17 << 20, '\n').replace(0, 4, "a=b\n"), p,
       Outcome::Relayed},
      {"huge: the section only after the first 16 MiB", std::string(17 << 20, ';') + "\n" + good, 8080,
       Outcome::NoRemote},
      {"binary around the section", Junk(65536, 1) + "\n" + good + Junk(65536, 2), p, Outcome::Relayed},
      {"binary only", Junk(1 << 20, 3), 8080, Outcome::NoRemote},
      {"no line ends at all", "[Redirection] Inport=" + std::to_string(p) + " Outport=" + b, 8080,
       Outcome::NoRemote},
      {"carriage returns only", "[Redirection]\rInport=" + std::to_string(p) + "\rOutport=" + b, p,
       Outcome::NoRemote},
      {"a 100,000-character remote list is cut to its first 2047",
       "[Redirection]\nInport=" + std::to_string(p) + "\nOutport=" + b + "\nRemotehost=127.0.0.1," + longValue +
           "\nKnownhosts=127.0.0.1\n",
       p, Outcome::Relayed},
      {"a 100,000-character admission list whose address lies past the cut",
       "[Redirection]\nInport=" + std::to_string(p) + "\nOutport=" + b + "\nRemotehost=127.0.0.1\nKnownhosts=" +
           std::string(100000, ';') + "127.0.0.1\n",
       p, Outcome::AccessDenied},
      {"a 100,000-digit port", "[Redirection]\nInport=" + longValue + "\n", 8080, Outcome::NoRemote},
      {"duplicate keys and sections: the first wins",
       "[Redirection]\nInport=" + std::to_string(p) + "\nInport=" + std::to_string(other) +
           "\nOutport=" + b + "\nRemotehost=127.0.0.1\n[Redirection]\nInport=" + std::to_string(other) +
           "\nKnownhosts=127.0.0.1\nKnownhosts=127.0.0.9\n",
       p, Outcome::Relayed},
      {"NUL bytes in lines, keys and values",
       nul + nul + "\n[Redirection]\n" + nul + "\nInport=" + std::to_string(p) + "\nOut" + nul + "port=1\nOutport=" + b +
           "\nRemotehost=127.0.0.1\nKnownhosts=127.0.0.1" + nul + "junk\n",
       p, Outcome::Relayed},
  };

  bool ok = true;
  // Each case gets a fresh relay, and results are gathered in ok rather than returned, so one
  // failing case does not hide those after it.
  for (const SettingsCase& c : cases) {
    RelayProcess relay(c.ini);
    // Every key is looked up in the whole file, as the system's reader does:
    // 17 MiB read once a key takes a sanitized relay well past the usual
    // start-up wait.
    bool serving = relay.StartServing(60s);
    ok &= Report(serving && relay.port() == c.port,
                 c.name + ": port " + std::to_string(c.port) + " bound, not " + std::to_string(relay.port()));
    if (!serving) continue;
    Fd client = ConnectLoopback(c.port);
    // The long wait is used up only when a relayed session fails to arrive. For the other outcomes
    // silence is the expected result, so every such case pays the full 300 ms.
    Fd remote = backend.Accept(c.client == Outcome::Relayed ? 10s : 300ms);
    switch (c.client) {
      case Outcome::Relayed:
        ok &= Report(remote.valid() && SendBytes(client.get(), "x") && ReceiveBytes(remote.get(), 1) == "x",
                     c.name + ": relayed");
        break;
      case Outcome::AccessDenied:
        ok &= Report(!remote.valid() && PeerClosed(client.get()) &&
                         relay.WaitForLine("WARNING: Access denied from IP = 127.0.0.1"),
                     c.name + ": access denied");
        break;
      case Outcome::NoRemote:
        ok &= Report(!remote.valid() && PeerClosed(client.get()) &&
                         relay.WaitForLine("ERROR: FATAL Cannot connect to all servers"),
                     c.name + ": the default remote is never reached");
        break;
    }
    // The relay is stopped before its messages are read, so the exit code is checked even for the
    // files that are nothing but junk.
    ok &= Report(relay.Stop(SIGTERM, 5s) == 0, c.name + ": stopped with exit code 0");
    auto messages = relay.Messages();
    ok &= Report(messages.size() >= 2 && messages[0] == "SUCCESS: Quorvex V1.00 started" &&
                     messages[1] == "SUCCESS: Listener UP",
                 c.name + ": start lines");
  }
  return ok;
}

TEST(BadSettings, FilesHugeBinaryUnendedLongDuplicatedOrWithNulStartAndNeverCrash) {
  SKIP_UNLESS_ROOT("a private network namespace");
  EXPECT_IN_CHILD(BadSettingsFilesStartWithTheRulesAndNeverCrash);
}

}  // namespace
}  // namespace quorvex::testing
