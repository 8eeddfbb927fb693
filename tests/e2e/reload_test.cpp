// Reloading the settings of the real executable while clients connect and
// sessions stream: what a reload keeps, what it refuses, and what it leaves
// behind (nothing).

#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kReloaded = "SUCCESS: Settings reloaded";
const std::string kRefused = "ERROR: Settings not reloaded: ";
const std::string kStopped = "TCP Quorvex V1.00 was stopped";

/// Replaces quorvex.ini in one step, so that a reload never reads half a file.
void WriteIni(const RelayProcess& relay, const std::string& text) {
  const std::filesystem::path next = relay.dir() / "quorvex.ini.next";
  std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(next, relay.dir() / "quorvex.ini");
}

/// The reload lines the log holds, refused or not.
std::vector<std::string> ReloadLines(const RelayProcess& relay) {
  std::vector<std::string> lines;
  for (const std::string& line : relay.Messages()) {
    if (line.starts_with(kReloaded) || line.starts_with(kRefused)) lines.push_back(line);
  }
  return lines;
}

/// The log without the lines of accepts the stop cancelled, which a
/// listener writes as it unwinds, before or after the stop line.
std::vector<std::string> MessagesButCancelledAccepts(const RelayProcess& relay) {
  std::vector<std::string> messages = relay.Messages();
  std::erase_if(messages, [](const std::string& line) { return line.starts_with("ERROR: Cannot accept client"); });
  return messages;
}

/// Sends SIGHUP and waits for the reload's line, which it returns; empty
/// when none came.
std::string Reload(RelayProcess& relay) {
  const std::size_t before = ReloadLines(relay).size();
  if (::kill(relay.pid(), SIGHUP) != 0) return {};
  std::vector<std::string> lines;
  if (!WaitUntil([&] { return (lines = ReloadLines(relay)).size() > before; }, 10s)) return {};
  return lines.back();
}

/// A backend that answers every connection, one at a time, by sending back
/// what it receives until the peer ends.
class EchoBackend {
public:
  EchoBackend() : thread_([this] { Serve(); }) {}
  ~EchoBackend() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

private:
  void Serve() {
    while (!stop_) {
      Fd peer = listener_.Accept(100ms);
      if (!peer.valid()) continue;
      for (;;) {
        std::string got = ReceiveBytes(peer.get(), 8, 5s);
        if (got.empty() || !SendBytes(peer.get(), got)) break;
      }
    }
  }

  LoopbackListener listener_{256};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Reload, AConnectLoopAcross20ReloadsIsNeverRefusedOrReset) {
  EchoBackend backend;
  const std::uint16_t port = UnusedPort();
  // Both lists admit the client; every reload swaps one for the other.
  auto ini = [&](int round) {
    return "[Redirection:loop]\nInport=" + std::to_string(port) + "\nRemotehost=127.0.0.1:" +
           std::to_string(backend.port()) + "\nMaxSessions=8\nKnownhosts=" +
           (round % 2 == 0 ? "127.0.0.1" : "127.0.0.3 127.0.0.1") + "\n";
  };
  RelayProcess relay(ini(0));
  ASSERT_TRUE(relay.StartServing());

  constexpr int kConnects = 1000, kReloads = 20;
  std::atomic<int> done{0}, refused{0}, broken{0};
  std::thread client([&] {
    for (int i = 0; i < kConnects; ++i) {
      Fd connection = ConnectFrom("127.0.0.1", port);
      if (!connection.valid()) {
        ++refused;
      } else {
        char message[9];
        std::snprintf(message, sizeof message, "%08d", i);
        if (!SendBytes(connection.get(), message) || ReceiveBytes(connection.get(), 8, 10s) != message) ++broken;
      }
      ++done;
    }
  });
  std::vector<std::string> lines;
  for (int round = 1; round <= kReloads; ++round) {
    // Spread over the loop: one reload every 1000 / 20 connects.
    WaitUntil([&] { return done.load() >= round * kConnects / (kReloads + 1); }, 60s);
    WriteIni(relay, ini(round));
    lines.push_back(Reload(relay));
  }
  client.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  ASSERT_EQ(lines.size(), std::size_t{kReloads});
  for (const std::string& line : lines) EXPECT_EQ(line, kReloaded + ": changed loop (Knownhosts)");
  EXPECT_EQ(relay.Count("WARNING: Access denied"), 0);
  EXPECT_TRUE(WaitUntil([&] { return relay.Count("SUCCESS: Session closed") == kConnects; }));
  std::printf("connect loop: %d connects and round trips, %d reloads, %d refused, %d broken\n", done.load(),
              static_cast<int>(lines.size()), refused.load(), broken.load());
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
}

TEST(Reload, ALongSessionStreamsByteExactAcross20ReloadsAndOutlivesItsRule) {
  LoopbackListener backend;
  const std::uint16_t port = UnusedPort(), otherPort = UnusedPort();
  auto ini = [&](int round) {
    return "[Redirection:stream]\nInport=" + std::to_string(port) + "\nRemotehost=127.0.0.1:" +
           std::to_string(backend.port()) + "\nMaxSessions=" + std::to_string(2 + round % 2) + "\nIdleSeconds=60\n";
  };
  RelayProcess relay(ini(0));
  ASSERT_TRUE(relay.StartServing());
  Fd client = ConnectFrom("127.0.0.1", port);
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());

  constexpr std::size_t kChunk = 256 * 1024;
  constexpr int kReloads = 20;
  std::string sent;
  std::string received;
  std::thread reader([&] { received = ReceiveBytes(remote.get(), kChunk * (kReloads + 1), 60s); });
  for (int round = 0; round <= kReloads; ++round) {
    const std::string chunk = PatternBytes(kChunk, static_cast<std::uint32_t>(round));
    ASSERT_TRUE(SendBytes(client.get(), chunk));
    sent += chunk;
    if (round == kReloads) break;
    WriteIni(relay, ini(round + 1));
    EXPECT_EQ(Reload(relay), kReloaded + ": changed stream (MaxSessions)");
  }
  reader.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_EQ(Digest(received), Digest(sent));

  // The rule goes; its port closes and its session runs on, both ways.
  WriteIni(relay, "[Redirection:other]\nInport=" + std::to_string(otherPort) + "\nRemotehost=127.0.0.1:1\n");
  EXPECT_EQ(Reload(relay), kReloaded + ": added other; removed stream");
  EXPECT_TRUE(WaitUntil([&] { return relay.ListeningPorts() == std::vector<std::uint16_t>{otherPort}; }));
  EXPECT_FALSE(ConnectFrom("127.0.0.1", port).valid());
  const std::string back = PatternBytes(kChunk, 99);
  std::string echoed;
  std::thread clientReader([&] { echoed = ReceiveBytes(client.get(), kChunk, 20s); });
  ASSERT_TRUE(SendBytes(remote.get(), back));
  clientReader.join();
  EXPECT_EQ(Digest(echoed), Digest(back));
  ASSERT_TRUE(SendBytes(client.get(), "tail"));
  EXPECT_EQ(ReceiveBytes(remote.get(), 4), "tail");
  EXPECT_EQ(relay.Count("SUCCESS: Session closed"), 0);
  client.reset();
  remote.reset();
  EXPECT_TRUE(relay.WaitForLine("SUCCESS: Session closed from IP = 127.0.0.1 (rule stream)"));
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
}

TEST(Reload, LiveSessionsCountAgainstTheNewLimitAndRemoteMemoryCarriesOver) {
  LoopbackListener backend;
  LoopbackListener dead = LoopbackListener::Refusing(), deadToo = LoopbackListener::Refusing();
  const std::uint16_t port = UnusedPort();
  auto ini = [&](int maxSessions, const std::string& remotes) {
    return "[Redirection:db]\nInport=" + std::to_string(port) + "\nRemotehost=" + remotes +
           "\nRemoteDownSeconds=600\nMaxSessions=" + std::to_string(maxSessions) + "\n";
  };
  const std::string deadEntry = "127.0.0.1:" + std::to_string(dead.port());
  const std::string deadTooEntry = "127.0.0.1:" + std::to_string(deadToo.port());
  const std::string live = "127.0.0.1:" + std::to_string(backend.port());
  RelayProcess relay(ini(2, deadEntry + "," + live));
  ASSERT_TRUE(relay.StartServing());
  Fd first = ConnectFrom("127.0.0.1", port), firstRemote = backend.Accept();
  Fd second = ConnectFrom("127.0.0.1", port), secondRemote = backend.Accept();
  ASSERT_TRUE(firstRemote.valid() && secondRemote.valid());
  // Only the first session found the dead entry dead.
  EXPECT_EQ(relay.Count("ERROR: Cannot connect to remote server " + deadEntry), 1);

  // Two live sessions fill a limit of one and of two alike; the dead entry
  // moves down a place behind a new one and is still passed over.
  WriteIni(relay, ini(1, deadTooEntry + "," + deadEntry + "," + live));
  EXPECT_EQ(Reload(relay), kReloaded + ": changed db (Remotehost, MaxSessions)");
  Fd third = ConnectFrom("127.0.0.1", port);
  EXPECT_TRUE(PeerClosed(third.get()));
  EXPECT_TRUE(relay.WaitForLine("WARNING: Maximum number of sessions exceeded from IP = 127.0.0.1 (rule db)"));
  first.reset();
  firstRemote.reset();
  EXPECT_TRUE(WaitUntil([&] { return relay.Count("SUCCESS: Session closed") == 1; }));
  Fd fourth = ConnectFrom("127.0.0.1", port);
  EXPECT_TRUE(PeerClosed(fourth.get()));
  EXPECT_TRUE(WaitUntil([&] { return relay.Count("WARNING: Maximum number of sessions exceeded") == 2; }));
  second.reset();
  secondRemote.reset();
  EXPECT_TRUE(WaitUntil([&] { return relay.Count("SUCCESS: Session closed") == 2; }));
  Fd fifth = ConnectFrom("127.0.0.1", port), fifthRemote = backend.Accept();
  ASSERT_TRUE(fifthRemote.valid());
  EXPECT_TRUE(relay.WaitForLine("Redirection to host " + live));
  EXPECT_EQ(relay.Count("ERROR: Cannot connect to remote server " + deadTooEntry), 1);
  EXPECT_EQ(relay.Count("ERROR: Cannot connect to remote server " + deadEntry), 1);
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
}

TEST(Reload, SettingsThatCannotAllListenChangeNothingAndTheLogSaysWhy) {
  LoopbackListener backend;
  // Below the ephemeral range: freed, the port must not be taken by a
  // connection of another program before the reload binds it.
  std::optional<LoopbackListener> held(std::in_place, 64, "127.0.0.1", UnusedPort());
  const std::uint16_t port = UnusedPort(), newPort = UnusedPort();
  const std::string p = std::to_string(port), held_ = std::to_string(held->port()), n = std::to_string(newPort);
  const std::string kept = "[Redirection:web]\nInport=" + p + "\nRemotehost=127.0.0.1:" +
                           std::to_string(backend.port()) + "\nMaxSessions=4\n";
  // Every case would also shut 127.0.0.1 out of web: a refused reload must not.
  const std::string denying = "[Redirection:web]\nInport=" + p + "\nKnownhosts=127.0.0.9\n";
  struct Case {
    std::string ini;
    std::string line;
  };
  const Case cases[] = {
      {denying + "[Redirection:blocked]\nInport=" + held_ + "\nListenAddress=127.0.0.1\n",
       kRefused + "rule blocked cannot listen on 127.0.0.1 port " + held_ + ": bind() failed (98: Address already in use)"},
      {denying + "[Redirection:fresh]\nInport=" + n + "\n[Redirection:blocked]\nInport=" + held_ + "\n",
       kRefused + "rule blocked cannot listen on 0.0.0.0 port " + held_ + ": bind() failed (98: Address already in use)"},
      {denying + "[Redirection:twin]\nInport=" + p + "\nListenAddress=127.0.0.4\n",
       kRefused + "[Redirection:web] and [Redirection:twin] both listen on 127.0.0.4 port " + p},
      {denying + "[Redirection:typo]\nInport=" + n + "\nListenAddress=127.0.0.300\n",
       kRefused + "rule typo: ListenAddress entry \"127.0.0.300\" is not an address"},
  };
  RelayProcess relay(kept);
  ASSERT_TRUE(relay.StartServing());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteIni(relay, c.ini);
    EXPECT_EQ(Reload(relay), c.line);
    // The old rules serve as they did, on their ports alone.
    EXPECT_EQ(relay.ListeningPorts(), std::vector<std::uint16_t>{port});
    Fd client = ConnectFrom("127.0.0.1", port), remote;
    EXPECT_TRUE(relay.Relayed(client, remote, backend, 5s));
  }
  EXPECT_EQ(relay.Count("WARNING: Access denied"), 0);
  // The same file, once its ports are free, is taken whole.
  held.reset();
  WriteIni(relay, cases[1].ini);
  EXPECT_EQ(Reload(relay), kReloaded + ": added fresh, blocked; changed web (Remotehost, Knownhosts, MaxSessions)");
  Fd denied = ConnectFrom("127.0.0.1", port);
  EXPECT_TRUE(PeerClosed(denied.get()));
  EXPECT_TRUE(relay.WaitForLine("WARNING: Access denied from IP = 127.0.0.1 (rule web)"));
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
}

TEST(Reload, A100ReloadsLeaveNoThreadOrDescriptorBehindAndABurstEndsConsistent) {
  LoopbackListener backend;
  const std::uint16_t port = UnusedPort(), churn = UnusedPort();
  const std::string base = "[Redirection:main]\nInport=" + std::to_string(port) + "\nRemotehost=127.0.0.1:" +
                           std::to_string(backend.port()) + "\n";
  // Odd rounds add a rule with a listener of its own, even ones remove it.
  const std::string withChurn = base + "[Redirection:churn]\nInport=" + std::to_string(churn) + "\n";
  RelayProcess relay(base);
  ASSERT_TRUE(relay.StartServing());
  {
    Fd client = ConnectFrom("127.0.0.1", port), remote;
    ASSERT_TRUE(relay.Relayed(client, remote, backend, 5s));
  }
  ASSERT_TRUE(WaitUntil([&] { return relay.Count("SUCCESS: Session closed") == 1; }));
  const int descriptors = relay.SettledDescriptors();
  const int threads = relay.Threads();

  for (int round = 1; round <= 100; ++round) {
    WriteIni(relay, round % 2 == 1 ? withChurn : base);
    ASSERT_EQ(Reload(relay), kReloaded + (round % 2 == 1 ? ": added churn; kept main" : ": removed churn; kept main"))
        << "round " << round;
  }
  EXPECT_TRUE(WaitUntil([&] { return relay.Threads() == threads; }, 10s)) << relay.Threads() << " vs " << threads;
  EXPECT_EQ(relay.SettledDescriptors(), descriptors);
  EXPECT_EQ(relay.ListeningPorts(), std::vector<std::uint16_t>{port});

  // A burst: signals that come faster than reloads merge, and whatever
  // number of reloads they make, the relay serves the file's rules after.
  WriteIni(relay, withChurn);
  const std::size_t before = ReloadLines(relay).size();
  for (int i = 0; i < 100; ++i) ::kill(relay.pid(), SIGHUP);
  EXPECT_TRUE(WaitUntil([&] { return relay.ListeningPorts().size() == 2; }));
  EXPECT_GT(ReloadLines(relay).size(), before);
  {
    Fd client = ConnectFrom("127.0.0.1", port), remote;
    EXPECT_TRUE(relay.Relayed(client, remote, backend, 5s));
  }
  // Closed before the stop, so that its closing line cannot follow the stop's.
  EXPECT_TRUE(WaitUntil([&] { return relay.Count("SUCCESS: Session closed") == 2; }));
  EXPECT_EQ(relay.Stop(SIGTERM, 5s), 0);
  const std::vector<std::string> messages = MessagesButCancelledAccepts(relay);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kStopped);
}

TEST(Reload, AReloadDuringTheStopAndAStopDuringAReloadEndTheServiceCleanly) {
  // Many rules make a reload that sets up many ports: long enough for a
  // stop to arrive while it runs.
  auto ini = [](std::uint16_t first, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += "[Redirection:r" + std::to_string(i) + "]\nInport=" + std::to_string(first + i) + "\n";
    return text;
  };
  for (const bool hangupFirst : {false, true}) {
    SCOPED_TRACE(hangupFirst ? "a stop during a reload" : "a reload during the stop");
    const std::uint16_t first = UnusedPort();
    RelayProcess relay(ini(first, 1));
    ASSERT_TRUE(relay.StartServing());
    WriteIni(relay, ini(first + 1, 48));
    const int firstSignal = hangupFirst ? SIGHUP : SIGTERM, secondSignal = hangupFirst ? SIGTERM : SIGHUP;
    ASSERT_EQ(::kill(relay.pid(), firstSignal), 0);
    ::kill(relay.pid(), secondSignal);
    EXPECT_EQ(relay.WaitForExit(10s), 0);
    const std::vector<std::string> messages = MessagesButCancelledAccepts(relay);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), kStopped);
    EXPECT_EQ(relay.Count(kStopped), 1);
    // A reload runs whole before the stop or not at all: taken, its line
    // is the one before the stop's.
    const bool reloaded = relay.Count(kReloaded) == 1;
    if (reloaded) {
      EXPECT_EQ(messages[messages.size() - 2].rfind(kReloaded, 0), 0u);
    }
    EXPECT_EQ(relay.Count(kReloaded) + relay.Count(kRefused), reloaded ? 1 : 0);
    std::printf("%s: the reload %s\n", hangupFirst ? "SIGHUP then SIGTERM" : "SIGTERM then SIGHUP",
                reloaded ? "ran, then the stop" : "was dropped for the stop");
  }
}

/// Whether the relay holds its settings file open: a reload is reading it.
bool ReadingSettings(const RelayProcess& relay) {
  std::error_code ec;
  const std::filesystem::path ini = relay.dir() / "quorvex.ini";
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(relay.pid()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(it->path(), linkError) == ini) return true;
  }
  return false;
}

TEST(Reload, AStopThatComesWhileAReloadRunsWaitsForItAndEndsTheServiceCleanly) {
  // Every key is read through the whole file: a long file makes the reload
  // last long enough to be caught at work.
  std::string padding = "[Padding]\n";
  for (int i = 0; i < 40000; ++i) padding += "key" + std::to_string(i) + "=value\n";
  const std::uint16_t port = UnusedPort(), added = UnusedPort();
  const std::string rule = "[Redirection:kept]\nInport=" + std::to_string(port) + "\n";
  RelayProcess relay(rule + padding);
  ASSERT_TRUE(relay.StartServing());
  WriteIni(relay, rule + "[Redirection:added]\nInport=" + std::to_string(added) + "\n" + padding);
  ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0);
  // Once the file is open the reload is past its look for a stop on the
  // way: the stop can only wait for it.
  const bool caught = WaitUntil([&] { return ReadingSettings(relay); }, 5s);
  ASSERT_EQ(::kill(relay.pid(), SIGTERM), 0);
  EXPECT_EQ(relay.WaitForExit(10s), 0);
  const std::vector<std::string> messages = MessagesButCancelledAccepts(relay);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), kStopped);
  if (caught) {
    EXPECT_EQ(messages[messages.size() - 2], kReloaded + ": added added; kept kept");
  }
  std::printf("the stop came %s\n", caught ? "while the reload read the file" : "before the reload was seen");
}

TEST(Reload, TheReloadSwitchFailsClearlyWhenNoServiceRuns) {
  RelayProcess relay(std::nullopt);
  std::string out, err;
  EXPECT_EQ(relay.Run({"/RELOAD"}, out, err), 1);
  EXPECT_NE(err.find("Service QuorvexSrv could not be reloaded: "), std::string::npos) << err;
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(std::filesystem::exists(relay.logFile()));
}

}  // namespace
}  // namespace quorvex::testing
