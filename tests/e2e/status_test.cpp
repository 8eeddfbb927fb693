// The status port and the detailed closing lines, through the real
// executable: figures that add up to what the test's own peers did, bytes
// that grow while a session lasts, and requests that get nothing but their
// answer while the relay goes on relaying.

#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

/// The samples of a scrape, by their name and labels as written.
using Samples = std::map<std::string, double>;

Samples ParseSamples(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

/// One request to the status port; the whole answer, or empty when the
/// port closed without one.
std::string Ask(std::uint16_t port, const std::string& request, const std::string& from = "127.0.0.1") {
  Fd client = ConnectFrom(from, port);
  if (!client.valid() || !SendBytes(client.get(), request)) return "";
  bool closed = false;
  return ReceiveUntilClosed(client.get(), closed, 10s);
}

std::string Get(std::uint16_t port, const std::string& path) {
  return Ask(port, "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n");
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class Status : public ::testing::Test {
protected:
  /// A relay with one named rule to the backend and a status port, with
  /// `more` lines in the rule.
  ::testing::AssertionResult Launch(const std::string& more = "", const std::string& status = "") {
    relay.emplace("[Redirection:web]\nInport=0\nListenAddress=127.0.0.1\nRemotehost=127.0.0.1:" +
                  std::to_string(backend.port()) + "\nMaxSessions=8\nLogSessionDetails=1\n" + more +
                  "[Status]\nPort=" + std::to_string(statusPort) + "\n" + status);
    auto serving = relay->StartServing();
    if (!serving) return serving;
    if (!relay->WaitForLine("SUCCESS: Status port UP on 127.0.0.1 port " + std::to_string(statusPort)))
      return ::testing::AssertionFailure() << ReadFile(relay->logFile());
    // The relay listens on two ports; the rule's is the one that is not the status port's.
    if (!WaitUntil([&] { return relay->ListeningPorts().size() == 2; }))
      return ::testing::AssertionFailure() << "the rule never listened beside the status port";
    for (std::uint16_t port : relay->ListeningPorts())
      if (port != statusPort) inport = port;
    return ::testing::AssertionSuccess();
  }

  Samples Scrape() { return ParseSamples(BodyOf(Get(statusPort, "/metrics"))); }

  LoopbackListener backend;
  const std::uint16_t statusPort = UnusedPort();
  std::optional<RelayProcess> relay;
  std::uint16_t inport = 0;
};

const std::string kRule = "rule=\"Redirection:web\"";

TEST_F(Status, FiguresAddUpToWhatThePeersDidAndTheClosingLinesCarryThem) {
  ASSERT_TRUE(Launch());
  struct Session {
    std::size_t up, down;
    bool clientFirst;  ///< the client ends first (else the backend)
    bool reset;        ///< the backend resets instead of ending
  };
  const Session sessions[] = {{1000, 50000, true, false}, {7, 0, false, false}, {0, 123456, true, false},
                              {4096, 4096, false, true}};
  std::uint64_t up = 0, down = 0;
  for (const Session& s : sessions) {
    Fd client = ConnectLoopback(inport);
    Fd remote = backend.Accept(10s);
    ASSERT_TRUE(remote.valid());
    const std::string toRemote = PatternBytes(s.up, 1), toClient = PatternBytes(s.down, 2);
    ASSERT_TRUE(SendBytes(client.get(), toRemote));
    ASSERT_EQ(ReceiveBytes(remote.get(), s.up), toRemote);
    ASSERT_TRUE(SendBytes(remote.get(), toClient));
    ASSERT_EQ(ReceiveBytes(client.get(), s.down), toClient);
    up += s.up;
    down += s.down;
    if (s.reset) {
      CloseWithReset(remote);
      EXPECT_TRUE(PeerClosed(client.get()));
    } else if (s.clientFirst) {
      client.reset();
      EXPECT_TRUE(PeerClosed(remote.get()));
      remote.reset();
    } else {
      remote.reset();
      EXPECT_TRUE(PeerClosed(client.get()));
      client.reset();
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return relay->Count("SUCCESS: Session closed from IP = 127.0.0.1") == 4; }));
  // A refusal, by an address the rule does not admit.
  Fd stranger = ConnectFrom("127.0.0.2", "127.0.0.1", inport);
  EXPECT_TRUE(PeerClosed(stranger.get()));
  ASSERT_TRUE(relay->WaitForLine("WARNING: Access denied from IP = 127.0.0.2 (rule web)"));

  Samples m = Scrape();
  EXPECT_EQ(m["quorvex_sessions_admitted_total{" + kRule + "}"], 4);
  EXPECT_EQ(m["quorvex_refusals_total{" + kRule + ",reason=\"admission\"}"], 1);
  EXPECT_EQ(m["quorvex_sessions_live{" + kRule + "}"], 0);
  EXPECT_EQ(m["quorvex_sessions_limit{" + kRule + "}"], 8);
  EXPECT_EQ(m["quorvex_bytes_total{" + kRule + ",from=\"client\"}"], up);
  EXPECT_EQ(m["quorvex_bytes_total{" + kRule + ",from=\"remote\"}"], down);
  EXPECT_EQ(m["quorvex_session_ends_total{" + kRule + ",cause=\"client_end\"}"], 2);
  EXPECT_EQ(m["quorvex_session_ends_total{" + kRule + ",cause=\"remote_end\"}"], 1);
  EXPECT_EQ(m["quorvex_session_ends_total{" + kRule + ",cause=\"remote_reset\"}"], 1);
  double ends = 0;
  for (const auto& [sample, value] : m)
    if (sample.starts_with("quorvex_session_ends_total{" + kRule)) ends += value;
  EXPECT_EQ(ends, 4);
  const std::string entry = "entry=\"127.0.0.1:" + std::to_string(backend.port()) + "\"";
  EXPECT_EQ(m["quorvex_connect_attempts_total{" + kRule + "," + entry + ",result=\"connected\"}"], 4);

  // Each closing line carries its session's figures, once.
  const std::regex closed(
      R"(SUCCESS: Session closed from IP = 127\.0\.0\.1; client port (\d+), remote 127\.0\.0\.1:(\d+), )"
      R"([0-9.]+ s, (\d+) bytes from the client, (\d+) bytes from the remote, ended by (\w+) \(rule web\))");
  std::vector<std::string> found;
  for (const std::string& message : relay->Messages()) {
    std::smatch match;
    if (!std::regex_match(message, match, closed)) continue;
    EXPECT_EQ(match[2], std::to_string(backend.port()));
    found.push_back(match[3].str() + "/" + match[4].str() + "/" + match[5].str());
  }
  EXPECT_EQ(found, (std::vector<std::string>{"1000/50000/client_end", "7/0/remote_end", "0/123456/client_end",
                                             "4096/4096/remote_reset"}))
      << ReadFile(relay->logFile());
  EXPECT_EQ(relay->Stop(SIGTERM, 10s), 0);
}

TEST_F(Status, ALongSessionsBytesGrowWhileItLastsAndTheTableShowsIt) {
  ASSERT_TRUE(Launch());
  Fd client = ConnectLoopback(inport);
  Fd remote = backend.Accept(10s);
  ASSERT_TRUE(remote.valid());
  double last = 0;
  for (int round = 1; round <= 3; ++round) {
    const std::string bytes = PatternBytes(10000, round);
    ASSERT_TRUE(SendBytes(client.get(), bytes));
    ASSERT_EQ(ReceiveBytes(remote.get(), bytes.size()), bytes);
    // A step is counted once its send has returned, which may be just after
    // the remote has the bytes.
    Samples m;
    WaitUntil([&] {
      m = Scrape();
      return m["quorvex_bytes_total{" + kRule + ",from=\"client\"}"] >= 10000.0 * round;
    });
    EXPECT_EQ(m["quorvex_sessions_live{" + kRule + "}"], 1);
    EXPECT_EQ(m["quorvex_bytes_total{" + kRule + ",from=\"client\"}"], 10000.0 * round);
    EXPECT_GT(m["quorvex_bytes_total{" + kRule + ",from=\"client\"}"], last);
    last = m["quorvex_bytes_total{" + kRule + ",from=\"client\"}"];
  }
  const std::string table = BodyOf(Get(statusPort, "/"));
  EXPECT_NE(table.find("1 session live"), std::string::npos) << table;
  EXPECT_NE(table.find("127.0.0.1:" + std::to_string(backend.port())), std::string::npos) << table;
  EXPECT_NE(table.find("30000"), std::string::npos) << table;

  // /STATUS prints the same table from the running service.
  std::string out, err;
  EXPECT_EQ(relay->Run({"/STATUS"}, out, err), 0) << err;
  EXPECT_NE(out.find("1 session live"), std::string::npos) << out << err;
  EXPECT_EQ(relay->Stop(SIGTERM, 10s), 0);
}

TEST_F(Status, WithoutAStatusPortStatusSaysSoAndFailsAndWithNothingAnsweringToo) {
  RelayProcess plain(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1", 1));
  std::string out, err;
  EXPECT_EQ(plain.Run({"/STATUS"}, out, err), 1);
  EXPECT_NE(err.find("no status port is set"), std::string::npos) << err;
  RelayProcess idle("[Status]\nPort=" + std::to_string(statusPort) + "\n");
  EXPECT_EQ(idle.Run({"/STATUS"}, out, err), 1);
  EXPECT_NE(err.find("nothing answers on the status port, 127.0.0.1 port " + std::to_string(statusPort)),
            std::string::npos)
      << err;
}

TEST_F(Status, BadRequestsGetTheirAnswerOrAreClosedWhileTheRelayGoesOn) {
  ASSERT_TRUE(Launch("", "Allow=127.0.0.1/32\n"));
  struct Bad {
    const char* name;
    std::string request;
    std::string answerStarts;  ///< empty: closed without an answer
  };
  const Bad cases[] = {
      {"a path not served", "GET /admin HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"another method", "DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {"oversized", "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "HTTP/1.1 400 "},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Ask(statusPort, c.request);
    EXPECT_TRUE(answer.starts_with(c.answerStarts)) << answer.substr(0, 80);
  }
  // From outside Allow: closed unanswered.
  EXPECT_EQ(Ask(statusPort, "GET /metrics HTTP/1.1\r\n\r\n", "127.0.0.2"), "");
  // Slow: half a request, then nothing; closed by the deadline.
  Fd slow = ConnectLoopback(statusPort);
  ASSERT_TRUE(SendBytes(slow.get(), "GET /met"));
  EXPECT_TRUE(PeerClosed(slow.get(), 5s));

  // A bounded burst of clients that connect and send nothing, while a
  // session relays: the session is not held up, and the port answers again.
  std::vector<Fd> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(ConnectLoopback(statusPort));
  Fd client = ConnectLoopback(inport), remote;
  EXPECT_TRUE(relay->Relayed(client, remote, backend, 10s));
  silent.clear();
  Samples m;
  ASSERT_TRUE(WaitUntil([&] { return !(m = Scrape()).empty(); }, 30s));
  EXPECT_EQ(m["quorvex_status_requests_total{result=\"not_found\"}"], 1);
  EXPECT_EQ(m["quorvex_status_requests_total{result=\"method_not_allowed\"}"], 1);
  EXPECT_EQ(m["quorvex_status_requests_total{result=\"too_large\"}"], 1);
  // The two above, and any of the silent clients that hung up unanswered.
  EXPECT_GE(m["quorvex_status_requests_total{result=\"malformed\"}"], 2);
  EXPECT_EQ(m["quorvex_status_requests_total{result=\"refused\"}"], 1);
  EXPECT_GE(m["quorvex_status_requests_total{result=\"timed_out\"}"], 1);
  EXPECT_EQ(relay->Stop(SIGTERM, 10s), 0);
}

}  // namespace
}  // namespace quorvex::testing
