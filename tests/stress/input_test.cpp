// Bad input through the real executable: settings files that no admin
// would write, and clients at the edges of the admission rule.

#include "stress/load_client.h"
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

enum class Outcome { Relayed, AccessDenied, NoRemote };

struct SettingsCase {
  std::string name;
  std::string ini;
  std::uint16_t port;  ///< the port the relay must bind
  Outcome client;      ///< what happens to a client from 127.0.0.1
};

std::string Junk(std::size_t size, std::uint32_t seed) { return PatternBytes(size, seed); }

/// Every case in a private network namespace, so that those falling back
/// to the default port 8080 cannot meet anything else on the machine.
bool BadSettingsFilesStartWithTheRulesAndNeverCrash() {
  if (::unshare(CLONE_NEWNET) != 0) return Report(false, "unshare(CLONE_NEWNET)");
  if (std::system("ip link set lo up") != 0) return Report(false, "ip link set lo up");
  LoopbackListener backend;
  const std::uint16_t p = UnusedPort(), other = UnusedPort();
  const std::string b = std::to_string(backend.port());
  const std::string good = "[Redirection]\r\nInport=" + std::to_string(p) + "\r\nOutport=" + b +
                           "\r\nRemotehost=127.0.0.1\r\nKnownhosts=127.0.0.1\r\nMaxSessions=5\r\n";
  const std::string longValue(100000, '7');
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
  for (const SettingsCase& c : cases) {
    RelayProcess relay(c.ini);
    relay.Start();
    bool bound = WaitUntil([&] { return Listening(c.port); });
    ok &= Report(bound, c.name + ": port " + std::to_string(c.port) + " bound");
    if (!bound) continue;
    // A client served before the start handler's last line would log ahead of it.
    ok &= Report(relay.WaitForLine("SUCCESS: Listener UP"), c.name + ": listener up");
    Fd client = ConnectLoopback(c.port);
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
    ok &= Report(relay.Stop(SIGTERM, 5s) == 0, c.name + ": stopped with exit code 0");
    auto messages = relay.Messages();
    ok &= Report(messages.size() >= 2 && messages[0] == "SUCCESS: Quorvex V1.00 started" &&
                     messages[1] == "SUCCESS: Listener UP",
                 c.name + ": start lines");
  }
  return ok;
}

TEST(BadSettings, FilesHugeBinaryUnendedLongDuplicatedOrWithNulStartAndNeverCrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD(BadSettingsFilesStartWithTheRulesAndNeverCrash);
}

/// The remote listens and must never see a connection for a refused
/// client, whatever the client sends at once.
class Admission : public ::testing::Test {
protected:
  void Launch(const std::string& knownhosts, int maxSessions) {
    inport = UnusedPort();
    relay.emplace(IniText(inport, remote.port(), "127.0.0.1", knownhosts, maxSessions));
    relay->Start();
    ASSERT_TRUE(WaitUntil([&] { return PortInUse(inport); }));
  }

  ::testing::AssertionResult Refused(const std::string& from, const std::string& line) {
    Fd client = ConnectFrom(from, inport);
    if (!client.valid()) return ::testing::AssertionFailure() << from << ": connect failed";
    SendBytes(client.get(), PatternBytes(65536, 1));
    if (!PeerClosed(client.get())) return ::testing::AssertionFailure() << from << ": left open";
    if (!relay->WaitForLine(line + from)) return ::testing::AssertionFailure() << from << ": no line " << line;
    // The line is written before the close, and a session would connect
    // right after its admission: anything that got through is queued here.
    if (remote.Accept(100ms).valid()) return ::testing::AssertionFailure() << from << " reached the remote";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Admitted(const std::string& from, std::vector<Fd>& held) {
    Fd client = ConnectFrom(from, inport);
    Fd far = remote.Accept();
    if (!far.valid()) return ::testing::AssertionFailure() << from << " did not reach the remote";
    if (!SendBytes(client.get(), from) || ReceiveBytes(far.get(), from.size()) != from)
      return ::testing::AssertionFailure() << from << ": bytes lost";
    held.push_back(std::move(client));
    held.push_back(std::move(far));
    return ::testing::AssertionSuccess();
  }

  LoopbackListener remote;
  std::uint16_t inport = 0;
  std::optional<RelayProcess> relay;
};

TEST_F(Admission, NoByteOfAnUnlistedClientReachesTheRemoteAtAnyEdgeOfTheRule) {
  // Each entry sits next to a near miss: a longer address, a leading
  // digit, a trailing dot or digit, a leading zero, other separators.
  ASSERT_NO_FATAL_FAILURE(Launch(
      "127.0.0.12;1127.0.0.2,127.0.0.30 127.0.0.4.5\t127.0.0.05,x127.0.0.6x,127.0.0.7:80,"
      "127.0.0.8/24;27.0.0.9,127.0.0.100,127.0.0.111.",
      100));
  struct Case {
    const char* from;
    bool admitted;
  };
  const Case cases[] = {
      {"127.0.0.1", false},  {"127.0.0.12", true},  {"127.0.0.2", false},   {"127.0.0.3", false},
      {"127.0.0.30", true},  {"127.0.0.4", false},  {"127.0.0.5", false},   {"127.0.0.6", true},
      {"127.0.0.7", true},   {"127.0.0.8", true},   {"127.0.0.9", false},   {"127.0.0.10", false},
      {"127.0.0.100", true}, {"127.0.0.11", false}, {"127.0.0.111", false}, {"127.0.0.13", false},
  };
  std::vector<Fd> held;
  int admitted = 0;
  for (const Case& c : cases) {
    if (c.admitted) {
      EXPECT_TRUE(Admitted(c.from, held));
      ++admitted;
    } else {
      EXPECT_TRUE(Refused(c.from, "WARNING: Access denied from IP = "));
    }
  }
  EXPECT_EQ(relay->Count("SUCCESS: Connection established"), admitted);
  EXPECT_EQ(relay->Count("WARNING: Access denied"), static_cast<int>(std::size(cases)) - admitted);
}

TEST_F(Admission, AtTheLimitListedClientsAreRefusedAndUnlistedOnesStillGetTheAccessLine) {
  ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.1,127.0.0.2", 2));
  std::vector<Fd> held;
  ASSERT_TRUE(Admitted("127.0.0.1", held));
  ASSERT_TRUE(Admitted("127.0.0.2", held));
  EXPECT_TRUE(Refused("127.0.0.1", "WARNING: Maximum number of sessions exceeded from IP = "));
  EXPECT_TRUE(Refused("127.0.0.3", "WARNING: Access denied from IP = "));
  // A slot given back is a slot again.
  held.clear();
  ASSERT_TRUE(WaitUntil([&] { return relay->Count("SUCCESS: Session closed") == 2; }));
  EXPECT_TRUE(Admitted("127.0.0.2", held));
}

TEST_F(Admission, ALimitOfZeroOrBelowAdmitsNobody) {
  for (int limit : {0, -1}) {
    ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.1", limit));
    EXPECT_TRUE(Refused("127.0.0.1", "WARNING: Maximum number of sessions exceeded from IP = ")) << limit;
    EXPECT_EQ(relay->Stop(SIGTERM, 5s), 0);
  }
}

}  // namespace
}  // namespace quorvex::testing
