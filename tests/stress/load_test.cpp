// Heavy load through the real executable: thousands of sessions at once,
// the session limit under pressure, and a long churn of short sessions.

#include "stress/load_client.h"
#include "support/daemon_fixture.h"
#include "support/loopback.h"
#include "platform/thread.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

/// Each session holds two descriptors in the relay; a process may have
/// 20,000, so this leaves room for the relay's own few.
constexpr int kConcurrentSessions = 9000;
/// Bytes each concurrent session sends and gets back: more than one relay
/// buffer, so every session goes round its loop several times.
constexpr std::size_t kPayloadBytes = 40000;
/// Sessions moving data at one time; all of them stay live throughout.
constexpr int kParallelTransfers = 500;
/// The relay's accept queue holds few; more unanswered connects than that
/// would only wait for SYN retransmits.
constexpr int kConnectWindow = 5;

/// How often to poll a condition that reads a long log.
constexpr auto kLogPoll = 100ms;

/// Resident memory of a process, in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

/// The real relay in front of the echo peer.
class Load : public ::testing::Test {
protected:
  void Launch(int maxSessions, const std::string& knownhosts = "127.0.0.1") {
    ASSERT_NE(peer.port(), 0) << "echo peer did not start";
    relay.emplace(IniText(0, peer.port(), "127.0.0.1", knownhosts, maxSessions));
    ASSERT_TRUE(relay->StartServing());
    inport = relay->port();
    // The listener runs by now; a sanitizer may add a thread of its own.
    idleThreads = relay->Threads();
    // One session first, so that whatever the first one sets up for good
    // counts as idle.
    LoadClient warmUp(inport);
    warmUp.Open(1, 1, 10s);
    ASSERT_EQ(warmUp.live(), 1);
    warmUp.CloseAll();
    ASSERT_TRUE(relay->WaitForLine("SUCCESS: Session closed"));
    // Its thread waits beside the listener, then ends when no client comes.
    ASSERT_TRUE(WaitUntil([&] { return relay->Threads() == idleThreads; }, 10s)) << relay->Threads();
    idleDescriptors = relay->SettledDescriptors();
  }

  ::testing::AssertionResult BackToIdle(std::chrono::milliseconds timeout) {
    if (WaitUntil([&] { return relay->OpenDescriptors() == idleDescriptors && relay->Threads() == idleThreads; },
                  timeout))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "descriptors " << relay->OpenDescriptors() << " (idle "
                                         << idleDescriptors << "), threads " << relay->Threads() << " (idle "
                                         << idleThreads << ")";
  }

  PeerProcess peer;
  std::uint16_t inport = 0;
  std::optional<RelayProcess> relay;
  int idleDescriptors = 0;
  int idleThreads = 0;
};

TEST_F(Load, NineThousandConcurrentSessionsRelayEveryByteAndLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(Launch(kConcurrentSessions));
  LoadClient client(inport);
  client.Open(kConcurrentSessions, kConnectWindow, 300s);
  ASSERT_EQ(client.live(), kConcurrentSessions) << "refused " << client.refused() << ", failed " << client.failed();
  // All of them live at the same moment.
  EXPECT_EQ(relay->Threads(), idleThreads + kConcurrentSessions);
  EXPECT_EQ(relay->OpenDescriptors(), idleDescriptors + 2 * kConcurrentSessions);
  EXPECT_EQ(relay->Count("SUCCESS: Connection established from IP = 127.0.0.1."), kConcurrentSessions + 1);

  EXPECT_EQ(client.Exchange(kPayloadBytes, kParallelTransfers, 300s), kConcurrentSessions);
  EXPECT_EQ(client.failed(), 0);
  client.CloseAll();

  EXPECT_TRUE(WaitUntil([&] { return relay->Count("SUCCESS: Session closed") == kConcurrentSessions + 1; }, 60s, kLogPoll));
  EXPECT_TRUE(BackToIdle(60s));
  // Every slot came back: with the limit at the number just used, a new
  // client is still admitted.
  LoadClient next(inport);
  next.Open(1, 1, 10s);
  EXPECT_EQ(next.live(), 1);
  EXPECT_EQ(relay->Count("WARNING"), 0);
  EXPECT_EQ(relay->Count("ERROR"), 0);
  EXPECT_EQ(relay->Stop(SIGTERM, 5s), 0);
}

TEST_F(Load, ClientsBeyondTheLimitAreRefusedAndTheAdmittedOnesAreUndisturbed) {
  constexpr int kLimit = 300, kOffered = 400;
  ASSERT_NO_FATAL_FAILURE(Launch(kLimit));
  const long acceptedBefore = peer.Accepted();
  LoadClient client(inport);
  client.Open(kOffered, kConnectWindow, 60s);
  ASSERT_EQ(client.live(), kLimit);
  EXPECT_EQ(client.refused(), kOffered - kLimit);
  EXPECT_EQ(relay->Count("WARNING: Maximum number of sessions exceeded from IP = 127.0.0.1"), kOffered - kLimit);
  // The refused never reached the remote.
  EXPECT_EQ(peer.Accepted(), acceptedBefore + kLimit);

  EXPECT_EQ(client.Exchange(kPayloadBytes, kLimit, 120s), kLimit);
  client.CloseAll();
  EXPECT_TRUE(WaitUntil([&] { return relay->Count("SUCCESS: Session closed") == kLimit + 1; }, 30s, kLogPoll));
  EXPECT_TRUE(BackToIdle(30s));
  EXPECT_EQ(relay->Count("ERROR"), 0);
  EXPECT_EQ(relay->Stop(SIGTERM, 5s), 0);
}

/// Sixteen clients, each from an address of its own, each running short
/// sessions one after another: connect, a few bytes there and back, close.
/// Every second session is ended by the remote instead of the client.
class Churn {
public:
  static constexpr int kClients = 16;

  explicit Churn(std::uint16_t inport) : inport_(inport) {}

  static std::string Address(int client) { return "127.0.0." + std::to_string(10 + client); }

  /// Runs `perClient` sessions on every client at once; false if any went wrong.
  bool Run(int perClient) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([this, c, perClient] {
        for (int i = 0; i < perClient; ++i) {
          if (OneSession(c, i)) {
            ++done_;
          } else {
            ++failed_;
          }
        }
      });
    for (auto& t : threads) t.join();
    return failed_ == 0;
  }

  int done() const { return done_; }
  int failed() const { return failed_; }

private:
  bool OneSession(int client, int round) {
    Fd fd = ConnectFrom(Address(client), inport_);
    if (!fd.valid()) return false;
    const bool remoteEnds = round % 2 == 1;
    // The echo peer ends a connection whose first bytes end in '!'.
    std::string bytes = "churn " + std::to_string(client) + "/" + std::to_string(round) + (remoteEnds ? "!" : ".");
    if (!SendBytes(fd.get(), bytes) || ReceiveBytes(fd.get(), bytes.size()) != bytes) return false;
    if (remoteEnds) return PeerClosed(fd.get());
    return true;
  }

  std::uint16_t inport_;
  std::atomic<int> done_{0};
  std::atomic<int> failed_{0};
};

TEST_F(Load, ChurnOfTensOfThousandsOfShortSessionsGrowsNeitherDescriptorsNorMemory) {
  constexpr int kFirst = 1008 / Churn::kClients, kTotal = 32000 / Churn::kClients;
  std::string knownhosts = "127.0.0.1,";
  for (int c = 0; c < Churn::kClients; ++c) knownhosts += Churn::Address(c) + ",";
  // Room enough that a client's next session never waits for the slot of
  // its last one: the limit is not what this measures.
  ASSERT_NO_FATAL_FAILURE(Launch(1000, knownhosts));
  Churn churn(inport);

  auto quiet = [&](int sessions) {
    return WaitUntil([&] { return relay->Count("SUCCESS: Session closed") == sessions + 1; }, 60s, kLogPoll) &&
           BackToIdle(30s);
  };
  ASSERT_TRUE(churn.Run(kFirst)) << churn.failed() << " sessions failed";
  ASSERT_TRUE(quiet(churn.done()));
  const long firstKiB = ResidentKiB(relay->pid());

  ASSERT_TRUE(churn.Run(kTotal - kFirst - kFirst)) << churn.failed() << " sessions failed";
  ASSERT_TRUE(quiet(churn.done()));
  const long beforeLastKiB = ResidentKiB(relay->pid());
  ASSERT_TRUE(churn.Run(kFirst)) << churn.failed() << " sessions failed";
  ASSERT_TRUE(quiet(churn.done()));
  const long lastKiB = ResidentKiB(relay->pid());

  EXPECT_EQ(churn.done(), kTotal * Churn::kClients);
  EXPECT_EQ(relay->Count("SUCCESS: Connection established"), churn.done() + 1);
  // A leak of even a few dozen bytes a session would show over 30,000 of
  // them; allocator and stack caches that settled in the first thousand
  // do not grow.
  EXPECT_LE(lastKiB - firstKiB, 1024) << "resident KiB after the first thousand " << firstKiB
                                      << ", before the last " << beforeLastKiB << ", after it " << lastKiB;
  EXPECT_EQ(relay->Count("WARNING"), 0);
  EXPECT_EQ(relay->Count("ERROR"), 0);
  EXPECT_EQ(relay->Stop(SIGTERM, 5s), 0);
}

TEST(Stop, AThousandLiveSessionsEndWithinTwoSecondsAndThePortIsFreeAtOnce) {
  constexpr int kSessions = 1000;
  PeerProcess peer;
  ASSERT_NE(peer.port(), 0);
  RelayProcess relay(IniText(0, peer.port(), "127.0.0.1", "127.0.0.1", kSessions));
  ASSERT_TRUE(relay.StartServing());
  const std::uint16_t inport = relay.port();
  LoadClient client(inport);
  client.Open(kSessions, 5, 60s);
  ASSERT_EQ(client.live(), kSessions);
  EXPECT_EQ(client.Exchange(1000, kSessions, 30s), kSessions);

  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(relay.Stop(SIGTERM, 2s), 0);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, 2s);
  EXPECT_EQ(relay.Count("TCP Quorvex V1.00 was stopped"), 1);
  EXPECT_EQ(client.WaitForEnds(5s), kSessions);

  RelayProcess next(IniText(inport, peer.port(), "127.0.0.1", "127.0.0.1", 1));
  ASSERT_TRUE(next.StartServing());
  EXPECT_EQ(next.port(), inport);
  LoadClient after(inport);
  after.Open(1, 1, 10s);
  EXPECT_EQ(after.live(), 1);
  EXPECT_EQ(next.Count("ERROR"), 0);
  EXPECT_EQ(next.Stop(SIGTERM, 2s), 0);
}

}  // namespace
}  // namespace quorvex::testing
