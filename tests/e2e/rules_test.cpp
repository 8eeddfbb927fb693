// Forwarding rules through the real executable: sections of their own, each
// on its own addresses and port with its own admission, limit and backends,
// and the starts that must fail because the rules cannot all listen.

#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kStarted = "SUCCESS: Quorvex V1.00 started";
const std::string kStopped = "TCP Quorvex V1.00 was stopped";

/// `text` with every "{KEY}" replaced by its value.
std::string Filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    for (std::size_t at; (at = text.find("{" + key + "}")) != std::string::npos;)
      text.replace(at, key.size() + 2, value);
  }
  return text;
}

/// Two backends and two ports nobody holds, and the placeholders a case's
/// text names them by: {B1}, {B2}, {P1}, {P2}.
class Rules : public ::testing::Test {
protected:
  std::string Fill(const std::string& text) const {
    return Filled(text, {{"B1", std::to_string(backends[0].port())},
                         {"B2", std::to_string(backends[1].port())},
                         {"P1", std::to_string(ports[0])},
                         {"P2", std::to_string(ports[1])}});
  }

  LoopbackListener backends[2];
  const std::uint16_t ports[2] = {UnusedPort(), UnusedPort()};
};

/// One client connection of a case: from an address to a port of the relay,
/// relayed to a backend (1 or 2) or refused (0), and the line the relay
/// writes for it.
struct Attempt {
  const char* from;
  const char* to;
  int port;     ///< 1 or 2: {P1} or {P2}
  int backend;  ///< 1 or 2, or 0 when refused at once
  const char* line;
};

struct RuleCase {
  const char* name;
  const char* ini;
  std::vector<int> listening;  ///< the relay's ports, by placeholder number
  std::vector<Attempt> attempts;
};

TEST_F(Rules, EachRuleRelaysWhatItAdmitsToItsOwnBackends) {
  const RuleCase cases[] = {
      {"two rules on two ports",
       "[Redirection:web]\nInport={P1}\nOutport={B1}\nRemotehost=127.0.0.1\n"
       "[Redirection:db]\nInport={P2}\nOutport={B2}\nRemotehost=127.0.0.1\n",
       {1, 2},
       {{"127.0.0.1", "127.0.0.1", 1, 1,
         "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:{B1} (rule web)"},
        {"127.0.0.1", "127.0.0.1", 2, 2,
         "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:{B2} (rule db)"}}},
      {"one port on two addresses",
       "[Redirection:two]\nInport={P1}\nListenAddress=127.0.0.2\nRemotehost=127.0.0.1:{B1}\n"
       "[Redirection:three]\nInport={P1}\nListenAddress=127.0.0.3\nRemotehost=127.0.0.1:{B2}\n",
       {1, 1},
       {{"127.0.0.1", "127.0.0.3", 1, 2,
         "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:{B2} (rule three)"},
        {"127.0.0.1", "127.0.0.2", 1, 1,
         "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:{B1} (rule two)"}}},
      {"admission of each rule its own",
       "[Redirection:a]\nInport={P1}\nRemotehost=127.0.0.1:{B1}\n"
       "[Redirection:b]\nInport={P2}\nRemotehost=127.0.0.1:{B2}\nKnownhosts=127.0.0.9\nKnownnets=127.0.0.4/30\n"
       "MaxSessions=4\n",
       {1, 2},
       {{"127.0.0.1", "127.0.0.1", 2, 0, "WARNING: Access denied from IP = 127.0.0.1 (rule b)"},
        {"127.0.0.5", "127.0.0.1", 1, 0, "WARNING: Access denied from IP = 127.0.0.5 (rule a)"},
        {"127.0.0.5", "127.0.0.1", 2, 2,
         "SUCCESS: Connection established from IP = 127.0.0.5. Redirection to host 127.0.0.1:{B2} (rule b)"},
        {"127.0.0.9", "127.0.0.1", 2, 2,
         "SUCCESS: Connection established from IP = 127.0.0.9. Redirection to host 127.0.0.1:{B2} (rule b)"}}},
      {"[Redirection] beside a named rule keeps its own lines",
       "[Redirection]\nInport={P1}\nOutport={B1}\nRemotehost=127.0.0.1\n"
       "[Redirection:other]\nInport={P2}\nOutport={B2}\nRemotehost=127.0.0.1\n",
       {1, 2},
       {{"127.0.0.1", "127.0.0.1", 1, 1,
         "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:{B1}"},
        {"127.0.0.2", "127.0.0.1", 1, 0, "WARNING: Access denied from IP = 127.0.0.2"},
        {"127.0.0.2", "127.0.0.1", 2, 0, "WARNING: Access denied from IP = 127.0.0.2 (rule other)"}}},
      {"sections that are no rules are passed over",
       "[Redirection:ok]\nInport={P1}\nOutport={B1}\nRemotehost=127.0.0.1\n"
       "[Redirection:not ok]\nInport={P2}\n[Redirection:]\nInport={P2}\n"
       "[Redirection:OK]\nInport={P2}\n[Redirection:abcdefghijabcdefghijabcdefghijabc]\nInport={P2}\n",
       {1},
       {{"127.0.0.1", "127.0.0.1", 1, 1,
         "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:{B1} (rule ok)"}}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(Fill(c.ini));
    ASSERT_TRUE(relay.StartServing());
    // A file with rule sections runs those alone: no [Redirection] default
    // port beside them unless the file has the section.
    ASSERT_TRUE(WaitUntil([&] { return relay.ListeningPorts().size() == c.listening.size(); }));
    std::multiset<std::uint16_t> expected, found;
    for (int which : c.listening) expected.insert(ports[which - 1]);
    for (std::uint16_t port : relay.ListeningPorts()) found.insert(port);
    EXPECT_EQ(found, expected);

    for (const Attempt& attempt : c.attempts) {
      SCOPED_TRACE(std::string(attempt.from) + " to " + attempt.to + " port " + std::to_string(attempt.port));
      Fd client = ConnectFrom(attempt.from, attempt.to, ports[attempt.port - 1]);
      ASSERT_TRUE(client.valid());
      const std::string line = Fill(attempt.line);
      if (attempt.backend == 0) {
        EXPECT_TRUE(PeerClosed(client.get()));
      } else {
        Fd remote;
        EXPECT_TRUE(relay.Relayed(client, remote, backends[attempt.backend - 1], 10s));
      }
      EXPECT_TRUE(relay.WaitForLine(line)) << ReadFile(relay.logFile());
      // The exact text: a [Redirection] line has nothing after it.
      const auto messages = relay.Messages();
      EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << ReadFile(relay.logFile());
    }
    EXPECT_EQ(relay.Stop(SIGTERM, 10s), 0);
    const auto messages = relay.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), kStarted);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kStarted), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kStopped), 1);
  }
}

TEST_F(Rules, ARuleAtItsLimitRefusesWhileAnotherStillAdmits) {
  RelayProcess relay(Fill("[Redirection:full]\nInport={P1}\nRemotehost=127.0.0.1:{B1}\nMaxSessions=1\n"
                          "[Redirection:free]\nInport={P2}\nRemotehost=127.0.0.1:{B2}\nMaxSessions=1\n"));
  ASSERT_TRUE(relay.StartServing());
  Fd first = ConnectLoopback(ports[0]), firstRemote;
  ASSERT_TRUE(relay.Relayed(first, firstRemote, backends[0], 10s));

  Fd refused = ConnectLoopback(ports[0]);
  EXPECT_TRUE(PeerClosed(refused.get()));
  EXPECT_TRUE(relay.WaitForLine("WARNING: Maximum number of sessions exceeded from IP = 127.0.0.1 (rule full)"));
  Fd other = ConnectLoopback(ports[1]), otherRemote;
  EXPECT_TRUE(relay.Relayed(other, otherRemote, backends[1], 10s));
  // The full rule's session goes on undisturbed.
  EXPECT_TRUE(SendBytes(first.get(), "still") && ReceiveBytes(firstRemote.get(), 5) == "still");
  EXPECT_EQ(relay.Count("Maximum number of sessions exceeded"), 1);
  EXPECT_EQ(relay.Stop(SIGTERM, 10s), 0);
}

struct FailedStart {
  const char* name;
  const char* ini;
  const char* line;    ///< the error line in the log
  const char* stderr;  ///< what the one standard-error line says
  bool listenedFirst;  ///< the rules' "Listener UP" lines stand before it
};

TEST_F(Rules, AStartWhoseRulesCannotAllListenFailsWithExitCode1) {
  // Holds {P1} on 127.0.0.3 alone, as another program would.
  LoopbackListener holder(8, "127.0.0.3", ports[0]);
  const FailedStart cases[] = {
      {"a rule that cannot bind",
       "[Redirection:free]\nInport={P1}\nListenAddress=127.0.0.2\n"
       "[Redirection:held]\nInport={P1}\nListenAddress=127.0.0.3\n",
       "ERROR: Transport endpoint already in use (rule held)",
       "quorvex: rule held: the listener could not be set up on 127.0.0.3 port {P1} (see ", true},
      {"two rules on the same address and port",
       "[Redirection:one]\nInport={P2}\nListenAddress=127.0.0.2\n"
       "[Redirection:two]\nInport={P2}\nListenAddress=127.0.0.4 127.0.0.2\n",
       "ERROR: Rules overlap: [Redirection:one] and [Redirection:two] both listen on 127.0.0.2 port {P2}",
       "quorvex: [Redirection:one] and [Redirection:two] both listen on 127.0.0.2 port {P2} (see ", false},
      {"every address against one of them",
       "[Redirection]\nInport={P2}\n[Redirection:web]\nInport={P2}\nListenAddress=127.0.0.4\n",
       "ERROR: Rules overlap: [Redirection] and [Redirection:web] both listen on 127.0.0.4 port {P2}",
       "quorvex: [Redirection] and [Redirection:web] both listen on 127.0.0.4 port {P2} (see ", false},
      {"a listen address that is no address",
       "[Redirection:typo]\nInport={P2}\nListenAddress=127.0.0.2, 127.0.0.l\n",
       "ERROR: Cannot listen on 127.0.0.l: not an address (rule typo)",
       "quorvex: rule typo: ListenAddress entry \"127.0.0.l\" is not an address (see ", false},
  };
  for (const FailedStart& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(Fill(c.ini));
    relay.Start();
    EXPECT_EQ(relay.WaitForExit(10s), 1);
    const std::string err = ReadFile(relay.dir() / "stderr.txt");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(Fill(c.stderr)), std::string::npos) << err;
    auto messages = relay.Messages();
    ASSERT_GE(messages.size(), 3u) << ReadFile(relay.logFile());
    EXPECT_EQ(messages.front(), kStarted);
    EXPECT_EQ(messages.back(), kStopped);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), Fill(c.line)), 1) << ReadFile(relay.logFile());
    // Refused before anything listens: no rule said it was up.
    const bool anyUp = std::any_of(messages.begin(), messages.end(),
                                   [](const std::string& m) { return m.starts_with("SUCCESS: Listener UP"); });
    EXPECT_EQ(anyUp, c.listenedFirst) << ReadFile(relay.logFile());
  }
}

}  // namespace
}  // namespace quorvex::testing
