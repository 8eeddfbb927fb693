// Generated scenarios, each run twice: once straight between a client and a
// backend, once through the real executable. The relay must be invisible:
// each peer gets the same bytes and sees the same end (an orderly one or a
// reset) either way. The scenarios come from a fixed seed, printed, so that
// a failure can be run again; QUORVEX_DIFFERENTIAL_SEED picks another seed,
// QUORVEX_DIFFERENTIAL_SCENARIOS another count of generated ones and
// QUORVEX_DIFFERENTIAL_ONLY one scenario by its number.

#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultSeed = 20261219;
constexpr int kDefaultScenarios = 32;

/// How a peer ends its side once it has sent everything.
enum class Ending {
  HalfClose,  ///< shuts its sending side and reads on until the other's end
  Reset,      ///< once the peer has acknowledged all it sent, closes with a reset
};

/// What one peer does: its sending, its reading and its end.
struct PeerScript {
  std::size_t sendBytes = 0;
  std::size_t sendChunk = 65536;  ///< bytes per send
  int pauseEveryChunks = 0;       ///< 0: no pauses
  int pauseMs = 0;
  int readDelayMs = 0;            ///< a late reader starts this long after the start
  bool readAfterSending = false;  ///< reads nothing until all of its own bytes are sent
  std::size_t readChunk = 65536;  ///< bytes per receive
  int readPauseMs = 0;            ///< a slow reader waits this long between receives
  Ending ending = Ending::HalfClose;
  bool endsAfterPeer = false;     ///< ends only once the other's end has reached it
  bool answersAfterPeer = false;  ///< sends nothing until the other's end has reached it
};

struct Scenario {
  std::string name;
  PeerScript client{};
  PeerScript backend{};
};

/// How a peer's reading ended.
enum class SeenEnd { Orderly, Reset, None, Stalled };

const char* Name(SeenEnd end) {
  switch (end) {
    case SeenEnd::Orderly: return "orderly end";
    case SeenEnd::Reset: return "reset";
    case SeenEnd::None: return "none (it reset first)";
    case SeenEnd::Stalled: return "stalled";
  }
  return "?";
}

/// What one peer saw.
struct PeerOutcome {
  std::string received;
  SeenEnd end = SeenEnd::Stalled;
};

std::size_t Unacknowledged(int fd) {
  int count = 0;
  return ::ioctl(fd, SIOCOUTQ, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

/// Runs one peer's script on a connected socket; bounded by `deadline`.
PeerOutcome RunPeer(int fd, const PeerScript& script, const std::string& bytes, Clock::time_point deadline) {
  PeerOutcome outcome;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto start = Clock::now();
  auto nextSend = start;
  auto nextRead = start + std::chrono::milliseconds(script.readDelayMs);
  std::size_t sent = 0;
  int chunks = 0;
  bool sendFailed = false;
  // The system reports a reset once, to whichever call comes first: a send
  // that takes it leaves the receive to report only the end.
  bool resetSeen = false;
  bool ended = false;  // our own end is done
  bool readDone = false;
  std::string buffer(std::max<std::size_t>(script.readChunk, 1), '\0');
  while (Clock::now() < deadline) {
    const auto now = Clock::now();
    const bool moreToSend = sent < bytes.size() && !sendFailed;
    const bool sending = moreToSend && (!script.answersAfterPeer || readDone);
    const bool reading = !readDone && now >= nextRead && (!script.readAfterSending || !moreToSend);
    if (!moreToSend && !ended && (!script.endsAfterPeer || readDone)) {
      if (script.ending == Ending::HalfClose) {
        ::shutdown(fd, SHUT_WR);
        ended = true;
      } else if (sendFailed || Unacknowledged(fd) == 0) {
        // What was sent has reached the peer's side; the reset drops nothing of it.
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        if (!readDone) outcome.end = SeenEnd::None;
        return outcome;
      }
    }
    if (ended && readDone) return outcome;
    pollfd p{fd, static_cast<short>((reading ? POLLIN : 0) | (sending && now >= nextSend ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 2);
    if (reading && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(fd, buffer.data(), script.readChunk, 0);
      if (n > 0) {
        outcome.received.append(buffer.data(), static_cast<std::size_t>(n));
        nextRead = Clock::now() + std::chrono::milliseconds(script.readPauseMs);
      } else if (n == 0) {
        outcome.end = resetSeen ? SeenEnd::Reset : SeenEnd::Orderly;
        readDone = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        outcome.end = SeenEnd::Reset;
        readDone = true;
      }
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, bytes.data() + sent, std::min(script.sendChunk, bytes.size() - sent), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        if (script.pauseEveryChunks > 0 && ++chunks % script.pauseEveryChunks == 0)
          nextSend = Clock::now() + std::chrono::milliseconds(script.pauseMs);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sendFailed = true;
        resetSeen = errno == ECONNRESET || errno == EPIPE;
      }
    }
  }
  outcome.end = SeenEnd::Stalled;
  return outcome;
}

struct RunOutcome {
  PeerOutcome client;
  PeerOutcome backend;
};

RunOutcome RunScenario(const Scenario& scenario, Fd client, Fd backend) {
  const std::string up = PatternBytes(scenario.client.sendBytes, 1);
  const std::string down = PatternBytes(scenario.backend.sendBytes, 2);
  const auto deadline = Clock::now() + 30s;
  RunOutcome outcome;
  // Each peer may close its own socket (a reset); the Fd must not close it again.
  int backendFd = static_cast<int>(backend.release());
  std::thread backendPeer([&] { outcome.backend = RunPeer(backendFd, scenario.backend, down, deadline); });
  int clientFd = static_cast<int>(client.release());
  outcome.client = RunPeer(clientFd, scenario.client, up, deadline);
  backendPeer.join();
  if (scenario.client.ending != Ending::Reset || outcome.client.end == SeenEnd::Stalled) ::close(clientFd);
  if (scenario.backend.ending != Ending::Reset || outcome.backend.end == SeenEnd::Stalled) ::close(backendFd);
  return outcome;
}

/// Bytes and end of one peer, direct against relayed. A peer that reset
/// before the other ended got whatever had reached it by then, which
/// depends on timing; it must still be a prefix of what was sent.
::testing::AssertionResult Agree(const char* who, const PeerOutcome& direct, const PeerOutcome& relayed,
                                 const std::string& sent) {
  if (direct.end == SeenEnd::Stalled)
    return ::testing::AssertionFailure() << who << ": the direct run stalled (the scenario is unsound)";
  if (relayed.end != direct.end)
    return ::testing::AssertionFailure() << who << " saw " << Name(relayed.end) << " through the relay, "
                                         << Name(direct.end) << " directly";
  if (relayed.received.size() > sent.size() || sent.compare(0, relayed.received.size(), relayed.received) != 0)
    return ::testing::AssertionFailure() << who << ": the relayed bytes are not what was sent";
  if (relayed.end != SeenEnd::None && relayed.received.size() != direct.received.size())
    return ::testing::AssertionFailure() << who << " got " << relayed.received.size() << " bytes through the relay, "
                                         << direct.received.size() << " directly";
  return ::testing::AssertionSuccess();
}

std::string Describe(const PeerScript& p) {
  std::ostringstream out;
  out << "sends " << p.sendBytes << " in " << p.sendChunk;
  if (p.pauseEveryChunks) out << " pausing " << p.pauseMs << " ms every " << p.pauseEveryChunks;
  if (p.readDelayMs) out << ", reads from " << p.readDelayMs << " ms";
  if (p.readAfterSending) out << ", reads once sent";
  out << ", reads " << p.readChunk;
  if (p.readPauseMs) out << " every " << p.readPauseMs << " ms";
  out << ", ends with " << (p.ending == Ending::HalfClose ? "a half-close" : "a reset");
  if (p.endsAfterPeer) out << " after the other's end";
  if (p.answersAfterPeer) out << ", sending only after it";
  return out.str();
}

/// The cases of the report this test grew from, then generated ones.
std::vector<Scenario> Scenarios(std::uint64_t seed, int count) {
  std::vector<Scenario> all;
  {
    // A request ended by a half-close; the backend answers once it has read
    // it all.
    Scenario s{"request, half-close, answer"};
    s.client.sendBytes = 7;
    s.backend.sendBytes = 300;
    s.backend.answersAfterPeer = true;
    all.push_back(s);
  }
  {
    // The backend sends 1 MiB and half-closes while the client still
    // uploads 8 MiB.
    Scenario s{"download ends first, upload goes on"};
    s.client.sendBytes = 8 << 20;
    s.client.sendChunk = 16384;
    s.backend.sendBytes = 1 << 20;
    all.push_back(s);
  }
  {
    // A slow reader that still sends, after the other side's half-close.
    Scenario s{"slow reader still sending"};
    s.backend.sendBytes = 1 << 20;
    s.client.sendBytes = 200;
    s.client.sendChunk = 1;
    s.client.pauseEveryChunks = 1;
    s.client.pauseMs = 5;
    s.client.readChunk = 8192;
    s.client.readPauseMs = 1;
    all.push_back(s);
  }
  {
    // More than every buffer on the way holds, uploaded before the client
    // reads, while the backend streams as much back.
    Scenario s{"upload before reading, both ways 32 MiB"};
    s.client.sendBytes = s.backend.sendBytes = 32 << 20;
    s.client.readAfterSending = true;
    all.push_back(s);
  }
  std::mt19937_64 random(seed);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  auto chance = [&](int percent) { return pick(1, 100) <= percent; };
  auto size = [&] {
    switch (pick(0, 4)) {
      case 0: return std::size_t{0};
      case 1: return static_cast<std::size_t>(pick(1, 2000));
      case 2: return static_cast<std::size_t>(pick(2000, 256 << 10));
      default: return static_cast<std::size_t>(pick(256 << 10, 4 << 20));
    }
  };
  // At most some 20,000 sends and receives a peer, to keep the run short.
  constexpr std::size_t kMostCalls = 20000;
  auto peer = [&](std::size_t outgoing, std::size_t incoming) {
    PeerScript p;
    p.sendBytes = outgoing;
    p.sendChunk = std::max(static_cast<std::size_t>(1) << pick(0, 18), outgoing / kMostCalls + 1);
    if (chance(30)) {
      p.pauseEveryChunks = pick(1, 64);
      p.pauseMs = pick(1, 3);
      // At most some 200 pauses.
      while (p.sendBytes / p.sendChunk / static_cast<std::size_t>(p.pauseEveryChunks) > 200) p.pauseEveryChunks *= 2;
    }
    if (chance(25)) p.readDelayMs = pick(20, 300);
    if (chance(15)) p.readAfterSending = true;
    p.readChunk = std::max(static_cast<std::size_t>(1) << pick(6, 17), incoming / kMostCalls + 1);
    if (chance(20) && incoming <= (512u << 10)) {
      // A slow reader: at most some 300 reads.
      p.readPauseMs = 1;
      p.readChunk = std::max<std::size_t>(p.readChunk, incoming / 300 + 1);
    }
    return p;
  };
  for (int i = 0; i < count; ++i) {
    Scenario s;
    const std::size_t up = size(), down = size();
    s.client = peer(up, down);
    s.backend = peer(down, up);
    // Which side ends first, and how; the other ends after it, or on its
    // own when neither reset (a reset before the other's end is seen only
    // by the other).
    const bool clientFirst = chance(50);
    PeerScript& first = clientFirst ? s.client : s.backend;
    PeerScript& second = clientFirst ? s.backend : s.client;
    switch (pick(0, 3)) {
      case 0:  // both half-close, each on its own
        break;
      case 1:  // the second answers the first's half-close
        second.endsAfterPeer = true;
        // An answer waits for the end: the answering side reads first.
        second.answersAfterPeer = chance(50);
        if (second.answersAfterPeer) second.readAfterSending = false;
        break;
      case 2:  // the second resets once the first has half-closed
        second.ending = Ending::Reset;
        second.endsAfterPeer = true;
        break;
      default:  // the first resets; the second ends only on seeing it,
        // so that the first never sees an end of the second's first
        first.ending = Ending::Reset;
        second.endsAfterPeer = true;
        // A reader that starts after its own sending would wait for a peer
        // whose bytes the reset cuts off.
        second.readAfterSending = false;
        break;
    }
    // Two peers that both send everything before reading would both wait,
    // directly as well.
    if (first.readAfterSending && second.readAfterSending) second.readAfterSending = false;
    s.name = "generated " + std::to_string(i) + (clientFirst ? ", client ends first" : ", backend ends first");
    all.push_back(s);
  }
  return all;
}

std::uint64_t SeedFromEnvironment() {
  const char* text = std::getenv("QUORVEX_DIFFERENTIAL_SEED");
  return text ? std::strtoull(text, nullptr, 10) : kDefaultSeed;
}

int CountFromEnvironment() {
  const char* text = std::getenv("QUORVEX_DIFFERENTIAL_SCENARIOS");
  return text ? std::atoi(text) : kDefaultScenarios;
}

/// Runs every scenario directly and through a relay whose settings `ini`
/// makes of the backend's port.
void RunScenariosDirectAndThrough(const std::function<std::string(std::uint16_t backendPort)>& ini) {
  const std::uint64_t seed = SeedFromEnvironment();
  std::printf("scenario seed %llu (QUORVEX_DIFFERENTIAL_SEED=%llu runs them again)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  LoopbackListener backend;
  RelayProcess relay(ini(backend.port()));
  ASSERT_TRUE(relay.StartServing());
  const std::vector<Scenario> scenarios = Scenarios(seed, CountFromEnvironment());
  int sessions = 0;
  const char* only = std::getenv("QUORVEX_DIFFERENTIAL_ONLY");
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& s = scenarios[i];
    if (only && std::to_string(i) != only) continue;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", scenario " + std::to_string(i) + " (" + s.name +
                 "): client " + Describe(s.client) + "; backend " + Describe(s.backend));
    Fd client = ConnectLoopback(backend.port());
    Fd accepted = backend.Accept(5s);
    ASSERT_TRUE(accepted.valid());
    RunOutcome direct = RunScenario(s, std::move(client), std::move(accepted));

    client = ConnectLoopback(relay.port());
    accepted = backend.Accept(5s);
    ASSERT_TRUE(accepted.valid()) << "the relay did not connect";
    // A backend that resets at once could otherwise fail the relay's
    // connect before the relay has seen it succeed: that is a remote that
    // failed, not a session's end.
    ASSERT_TRUE(WaitUntil([&] { return relay.Count("SUCCESS: Connection established") == sessions + 1; }, 10s, 1ms));
    RunOutcome relayed = RunScenario(s, std::move(client), std::move(accepted));
    ++sessions;

    const std::string up = PatternBytes(s.client.sendBytes, 1);
    const std::string down = PatternBytes(s.backend.sendBytes, 2);
    EXPECT_TRUE(Agree("the client", direct.client, relayed.client, down));
    EXPECT_TRUE(Agree("the backend", direct.backend, relayed.backend, up));
    // Every session ends once both of its sides have.
    EXPECT_TRUE(WaitUntil([&] { return relay.Count("SUCCESS: Session closed") == sessions; }, 15s, 20ms))
        << relay.Count("SUCCESS: Session closed") << " sessions closed of " << sessions;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
}

TEST(Differential, EveryScenarioGivesEachPeerTheSameBytesAndTheSameEndDirectAndRelayed) {
  RunScenariosDirectAndThrough(
      [](std::uint16_t backendPort) { return IniText(0, backendPort, "127.0.0.1", "127.0.0.1", 4); });
}

TEST(Differential, ANamedRuleRelaysEveryScenarioAsTheRelayWithoutRulesDoes) {
  RunScenariosDirectAndThrough([](std::uint16_t backendPort) {
    return "[Redirection:scenarios]\nInport=0\nListenAddress=127.0.0.1\nRemotehost=127.0.0.1:" +
           std::to_string(backendPort) + "\nMaxSessions=4\n";
  });
}

}  // namespace
}  // namespace quorvex::testing
