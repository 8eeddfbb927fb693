// Forwarding rules through the real executable: sections of their own, each
// on its own addresses and port with its own admission, limit and backends,
// and the starts that must fail because the rules cannot all listen.

#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

// Logged at the head of each run checked here, even one that then fails to listen, so finding it
// doesn't prove that a rule is up.
const std::string kStarted = "SUCCESS: Quorvex V1.00 started";
const std::string kStopped = "TCP Quorvex V1.00 was stopped";

/// `text` with every "{KEY}" replaced by its value.
std::string Filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    // Each search starts again from the front, so a value must not contain its own placeholder or
    // the loop would never end; the port numbers used here can't. The + 2 covers the braces:
    // "{P1}" is key size 2 plus 2, four characters. A placeholder with no entry in `values` stays
    // in the text as written.
    for (std::size_t at; (at = text.find("{" + key + "}")) != std::string::npos;)
      text.replace(at, key.size() + 2, value);
  }
  return text;
}

/// Two backends and two ports nobody holds, and the placeholders a case's
/// text names them by: {B1}, {B2}, {P1}, {P2}.
class Rules : public ::testing::Test {
protected:
  // Applied to the ini text and to the expected messages alike, so both name the same ports, which
  // are known only at run time.
  std::string Fill(const std::string& text) const {
    return Filled(text, {{"B1", std::to_string(backends[0].port())},
                         {"B2", std::to_string(backends[1].port())},
                         {"P1", std::to_string(ports[0])},
                         {"P2", std::to_string(ports[1])}});
  }

  LoopbackListener backends[2];
  // Fixed for one test. The cases of a test share these numbers, so each relay has to be gone
  // before the next case's relay binds them.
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
  // Compared with the whole message once filled, so a missing or surplus "(rule x)" ending fails
  // the case.
  const char* line;
};

struct RuleCase {
  const char* name;
  const char* ini;
  std::vector<int> listening;  ///< the relay's ports, by placeholder number
  std::vector<Attempt> attempts;
};

// Each case runs a relay of its own: compare its listening ports, make the attempts in order, stop
// it, then check the log's first line and its start and stop counts.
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
    // Multisets keep duplicates. With plain sets, {P1} on two addresses would shrink to one
    // element and the comparison would lose the count.
    std::multiset<std::uint16_t> expected, found;
    for (int which : c.listening) expected.insert(ports[which - 1]);
    for (std::uint16_t port : relay.ListeningPorts()) found.insert(port);
    // In the last case the four passed-over sections (a space in the name, an empty name, "OK"
    // beside "ok", a 33-character name) all ask for {P2}, so one taken for a rule would show up
    // here or in the count above.
    EXPECT_EQ(found, expected);

    for (const Attempt& attempt : c.attempts) {
      SCOPED_TRACE(std::string(attempt.from) + " to " + attempt.to + " port " + std::to_string(attempt.port));
      Fd client = ConnectFrom(attempt.from, attempt.to, ports[attempt.port - 1]);
      // Holds for refused attempts too: the system completes the TCP connection before the relay
      // judges the address, so a refusal shows as a close, not as a failed connect.
      ASSERT_TRUE(client.valid());
      const std::string line = Fill(attempt.line);
      if (attempt.backend == 0) {
        EXPECT_TRUE(PeerClosed(client.get()));
      } else {
        Fd remote;
        // The listener is picked by the case's backend number, so a rule that relayed to the other
        // rule's backend would fail here.
        EXPECT_TRUE(relay.Relayed(client, remote, backends[attempt.backend - 1], 10s));
      }
      // The relay is another process and may write its line after the client has seen the result,
      // hence a wait before the messages are read.
      EXPECT_TRUE(relay.WaitForLine(line)) << ReadFile(relay.logFile());
      // The exact text: a [Redirection] line has nothing after it.
      const auto messages = relay.Messages();
      EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << ReadFile(relay.logFile());
    }
    // Comes before the log is read for the last time, because the stopped line is written only as
    // the relay shuts down.
    EXPECT_EQ(relay.Stop(SIGTERM, 10s), 0);
    const auto messages = relay.Messages();
    // Has to end the test on failure, since front() of an empty vector is undefined.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), kStarted);
    // One start line and one stop line for the process, however many rules it runs.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kStarted), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kStopped), 1);
  }
}

// Both rules have a limit of 1. If sessions were counted across the rules, the one held on the
// first would make the second refuse as well.
TEST_F(Rules, ARuleAtItsLimitRefusesWhileAnotherStillAdmits) {
  RelayProcess relay(Fill("[Redirection:full]\nInport={P1}\nRemotehost=127.0.0.1:{B1}\nMaxSessions=1\n"
                          "[Redirection:free]\nInport={P2}\nRemotehost=127.0.0.1:{B2}\nMaxSessions=1\n"));
  ASSERT_TRUE(relay.StartServing());
  // Both ends stay open to the end of the test; closing either would free the only place in the
  // rule and the next client could be admitted.
  Fd first = ConnectLoopback(ports[0]), firstRemote;
  ASSERT_TRUE(relay.Relayed(first, firstRemote, backends[0], 10s));

  Fd refused = ConnectLoopback(ports[0]);
  EXPECT_TRUE(PeerClosed(refused.get()));
  EXPECT_TRUE(relay.WaitForLine("WARNING: Maximum number of sessions exceeded from IP = 127.0.0.1 (rule full)"));
  Fd other = ConnectLoopback(ports[1]), otherRemote;
  EXPECT_TRUE(relay.Relayed(other, otherRemote, backends[1], 10s));
  // The full rule's session goes on undisturbed.
  EXPECT_TRUE(SendBytes(first.get(), "still") && ReceiveBytes(firstRemote.get(), 5) == "still");
  // Exactly one refusal: the client of the second rule caused none.
  EXPECT_EQ(relay.Count("Maximum number of sessions exceeded"), 1);
  EXPECT_EQ(relay.Stop(SIGTERM, 10s), 0);
}

struct FailedStart {
  const char* name;
  const char* ini;
  // Must equal one whole message, and occur once.
  const char* line;    ///< the error line in the log
  // Only searched for within the output. It stops at "(see " because the log's path, which
  // follows, is known only once the relay object exists.
  const char* stderr;  ///< what the one standard-error line says
};

TEST_F(Rules, AStartWhoseRulesCannotAllListenFailsWithExitCode1) {
  // Holds {P1} on 127.0.0.3 alone, as another program would.
  LoopbackListener holder(8, "127.0.0.3", ports[0]);
  const FailedStart cases[] = {
      {"a rule that cannot bind",
       "[Redirection:free]\nInport={P1}\nListenAddress=127.0.0.2\n"
       "[Redirection:held]\nInport={P1}\nListenAddress=127.0.0.3\n",
       "ERROR: Transport endpoint already in use (rule held)",
       "quorvex: rule held: the listener could not be set up on 127.0.0.3 port {P1}: bind() failed (98: Address "
       "already in use) (see "},
      {"two rules on the same address and port",
       "[Redirection:one]\nInport={P2}\nListenAddress=127.0.0.2\n"
       "[Redirection:two]\nInport={P2}\nListenAddress=127.0.0.4 127.0.0.2\n",
       "ERROR: Rules overlap: [Redirection:one] and [Redirection:two] both listen on 127.0.0.2 port {P2}",
       "quorvex: [Redirection:one] and [Redirection:two] both listen on 127.0.0.2 port {P2} (see "},
      {"every address against one of them",
       "[Redirection]\nInport={P2}\n[Redirection:web]\nInport={P2}\nListenAddress=127.0.0.4\n",
       "ERROR: Rules overlap: [Redirection] and [Redirection:web] both listen on 127.0.0.4 port {P2}",
       "quorvex: [Redirection] and [Redirection:web] both listen on 127.0.0.4 port {P2} (see "},
      {"a listen address that is no address",
       "[Redirection:typo]\nInport={P2}\nListenAddress=127.0.0.2, 127.0.0.l\n",
       "ERROR: Cannot listen on 127.0.0.l: not an address (rule typo)",
       "quorvex: rule typo: ListenAddress entry \"127.0.0.l\" is not an address (see "},
  };
  for (const FailedStart& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(Fill(c.ini));
    // Start and not StartServing, as this relay is never expected to serve.
    relay.Start();
    EXPECT_EQ(relay.WaitForExit(10s), 1);
    const std::string err = ReadFile(relay.dir() / "stderr.txt");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(Fill(c.stderr)), std::string::npos) << err;
    auto messages = relay.Messages();
    // Started, the error and stopped make three at least; the check also guards front() and back()
    // below.
    ASSERT_GE(messages.size(), 3u) << ReadFile(relay.logFile());
    EXPECT_EQ(messages.front(), kStarted);
    EXPECT_EQ(messages.back(), kStopped);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), Fill(c.line)), 1) << ReadFile(relay.logFile());
    // A start that fails is one in which no rule said it was up.
    const bool anyUp = std::any_of(messages.begin(), messages.end(),
                                   [](const std::string& m) { return m.starts_with("SUCCESS: Listener UP"); });
    // Matters most in the first case, where nothing holds the free rule's own address: it still
    // must not announce itself when the other rule fails.
    EXPECT_FALSE(anyUp) << ReadFile(relay.logFile());
  }
}

struct Refusal {
  const char* name;
  std::vector<std::string> wrapper;  ///< how the relay is started: empty, as itself
  const char* ini;
  const char* reason;  ///< the system's own words on standard error
};

// Stricter than the test before it: standard error must begin with the reason and go on to the
// log's full path.
TEST_F(Rules, AFailedStartNamesTheAddressThePortAndTheSystemsReason) {
  LoopbackListener holder(8, "127.0.0.3", ports[0]);
  // A vector, because the cases below are added only where the machine can produce them.
  std::vector<Refusal> cases = {
      {"a port another program holds", {}, "[Redirection:web]\nInport={P1}\nListenAddress=127.0.0.3\n",
       "rule web: the listener could not be set up on 127.0.0.3 port {P1}: bind() failed (98: Address already in "
       "use)"},
  };
  // Without the capability, ports below 1024 are the system's to refuse.
  if (::geteuid() == 0 && std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start").peek() != '0') {
    // Root normally regains every capability in the bounding set when it executes a program, so
    // the capability is taken out of that set too. Only root can do that, hence the geteuid()
    // condition. A limit starting with '0' opens low ports to everyone, and the case is left out.
    cases.push_back({"a port below 1024 without the capability",
                     {"/usr/bin/setpriv", "--bounding-set=-net_bind_service", "--inh-caps=-net_bind_service"},
                     "[Redirection:low]\nInport=1\nListenAddress=127.0.0.2\n",
                     "rule low: the listener could not be set up on 127.0.0.2 port 1: bind() failed (13: Permission "
                     "denied)"});
  }
  // An address of no interface here: the bind sends nothing anywhere.
  if (Fd probe(::socket(AF_INET6, SOCK_STREAM, 0)); probe.valid()) {
    // Added only where an IPv6 socket can be made; elsewhere the failure would have another cause.
    // ::2 is not the loopback address, which is ::1 alone.
    cases.push_back({"an address that is not on this machine", {}, "[Redirection]\nInport={P2}\nListenAddress=::2\n",
                     "the listener could not be set up on ::2 port {P2}: bind() failed (99: Cannot assign requested "
                     "address)"});
  }
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(Fill(c.ini));
    if (c.wrapper.empty()) {
      relay.Start();
    } else {
      relay.StartUnder(c.wrapper);
    }
    EXPECT_EQ(relay.WaitForExit(10s), 1);
    const std::string err = ReadFile(relay.dir() / "stderr.txt");
    // rfind with position 0 can match only at the very start, so a result of 0 means the output
    // begins with this text.
    EXPECT_EQ(err.rfind("quorvex: " + Fill(c.reason) + " (see " + relay.logFile().string() + ")", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

/// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
public:
  // A constructor can't use ASSERT macros, so a failed setup is kept in bound_ for the test to
  // check before it relies on the socket.
  NotifySocket() : path_(dir_.path() / "notify") {
    fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated; it has to
    // fit sun_path to be bound under its full name.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool bound() const { return bound_; }
  const std::filesystem::path& path() const { return path_; }
  /// The next datagram within `wait`; empty when none came.
  std::string Next(std::chrono::milliseconds wait) {
    pollfd p{static_cast<int>(fd_.get()), POLLIN, 0};
    // A timeout returns 0 and an error -1; both count as no datagram.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buffer[256];
    // One call takes one datagram, so two notifications never run together; anything past 256
    // bytes would be cut off.
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

private:
  // Declared before path_, which the constructor builds from it; members are initialised in this
  // order.
  TempDir dir_;
  std::filesystem::path path_;
  Fd fd_;
  bool bound_ = false;
};

TEST_F(Rules, TheServiceManagerHearsReadyOnlyOnceEveryPortListensAndNothingFromAFailedStart) {
  NotifySocket notify;
  // Checked before the environment is changed, so leaving here has nothing to undo.
  ASSERT_TRUE(notify.bound());
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  {
    RelayProcess relay(Fill("[Redirection:a]\nInport={P1}\nRemotehost=127.0.0.1:{B1}\n"
                            "[Redirection:b]\nInport={P2}\nRemotehost=127.0.0.1:{B2}\n"));
    // Only started, not waited for: the datagram itself is the signal that the relay is ready.
    relay.Start();
    EXPECT_EQ(notify.Next(10s), "READY=1");
    // Both ports were listening by then: the datagram came after the binds.
    EXPECT_EQ(relay.ListeningPorts().size(), 2u);
    Fd client = ConnectLoopback(ports[1]), remote;
    EXPECT_TRUE(relay.Relayed(client, remote, backends[1], 10s));
    EXPECT_EQ(relay.Stop(SIGTERM, 10s), 0);
    // Can be read after the process has exited, since the datagram waits in this socket's queue.
    EXPECT_EQ(notify.Next(5s), "STOPPING=1");
  }
  {
    // Holds {P1} on every IPv4 address, so the rule below, which names no ListenAddress, cannot
    // bind it.
    LoopbackListener holder(8, "0.0.0.0", ports[0]);
    RelayProcess relay(Fill("[Redirection:a]\nInport={P1}\n"));
    relay.Start();
    EXPECT_EQ(relay.WaitForExit(10s), 1);
    // The relay has already exited, so anything it sent is queued by now and a short wait is
    // enough.
    EXPECT_EQ(notify.Next(500ms), "") << "a start that failed said something to the service manager";
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace quorvex::testing
