// Faults of the network, of the machine and of the log, through the real
// executable: it keeps serving, loses no byte it was given, and says what
// happened.

#include "stress/load_client.h"
#include "support/child_check.h"
#include "support/daemon_fixture.h"
#include "support/loopback.h"
#include "platform/thread.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kStopLine = "TCP Quorvex V1.00 was stopped";

/// A relay in front of an in-process backend, with a small session limit.
class Faults : public ::testing::Test {
protected:
  void Launch(const std::string& remotehost = "127.0.0.1", int maxSessions = 10,
              std::uint16_t outport = 0, const std::string& knownhosts = "127.0.0.1") {
    relay.emplace(IniText(0, outport != 0 ? outport : backend.port(), remotehost, knownhosts, maxSessions));
    ASSERT_TRUE(relay->StartServing());
    inport = relay->port();
    // The listener runs by now; a sanitizer may add a thread of its own.
    idleThreads = relay->Threads();
  }

  /// A client relayed both ways through the backend, and its remote end.
  ::testing::AssertionResult Relayed(Fd& client, Fd& remote, LoopbackListener& at) {
    client = ConnectLoopback(inport);
    return relay->Relayed(client, remote, at, 15s);
  }
  ::testing::AssertionResult Relayed() {
    Fd client, remote;
    return Relayed(client, remote, backend);
  }

  /// Waits for the relay to have written `count` lines containing `text`.
  bool WaitForCount(const std::string& text, int count, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] { return relay->Count(text) == count; }, timeout);
  }

  LoopbackListener backend;
  std::uint16_t inport = 0;
  std::optional<RelayProcess> relay;
  int idleThreads = 0;
};

/// Waits until the peer has acknowledged everything sent on `fd`: a reset
/// throws away what the kernel still holds, which is not the relay's loss.
bool Acknowledged(int fd, std::chrono::milliseconds timeout = 10s) {
  return WaitUntil([&] {
    int unacknowledged = 0;
    return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }, timeout);
}

/// The lowest descriptor number the process has not open.
int LowestFreeDescriptor(pid_t pid) {
  std::set<int> open;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    open.insert(std::stoi(it->path().filename().string()));
  int lowest = 0;
  while (open.count(lowest) != 0) ++lowest;
  return lowest;
}

Fd ConnectNonBlocking(const std::string& address, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

TEST_F(Faults, ADeadAndARefusingRemoteAreLoggedAndTheNextEntryServes) {
  // The live remote picks the port; every entry is tried on it.
  LoopbackListener live(64, "127.0.0.4");
  // A listener whose accept queue is full drops further SYNs, as a host
  // that is down would.
  LoopbackListener dead(0, "127.0.0.2", live.port());
  std::vector<Fd> fillers;
  for (int i = 0; i < 3; ++i) fillers.push_back(ConnectNonBlocking("127.0.0.2", live.port()));
  // Nothing listens on 127.0.0.3: it refuses at once.
  ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.2,127.0.0.3,127.0.0.4", 10, live.port()));

  const auto began = std::chrono::steady_clock::now();
  Fd client, remote;
  ASSERT_TRUE(Relayed(client, remote, live));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_LT(waited, 15s);
  const std::string port = std::to_string(live.port());
  std::vector<std::string> expected{"ERROR: Cannot connect to remote server 127.0.0.2",
                                    "ERROR: Cannot connect to remote server 127.0.0.3",
                                    "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.4:" + port};
  auto messages = relay->Messages();
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 2, messages.begin() + 5), expected);
}

TEST_F(Faults, ASideResettingMidStreamHasWhatItSentDeliveredAndTheOtherSideSeesTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.1", 1));
  int sessions = 0;
  for (bool remoteResets : {true, false}) {
    const char* side = remoteResets ? "the remote resets" : "the client resets";
    // With MaxSessions 1, only the slot of the last round lets this one in.
    Fd client, remote;
    ASSERT_TRUE(Relayed(client, remote, backend)) << side;
    Fd& resetting = remoteResets ? remote : client;
    Fd& other = remoteResets ? client : remote;
    const std::string last = PatternBytes(200000, remoteResets ? 11 : 12);
    ASSERT_TRUE(SendBytes(resetting.get(), last));
    ASSERT_TRUE(Acknowledged(resetting.get()));
    CloseWithReset(resetting);
    bool closed = false;
    std::string got = ReceiveUntilClosed(other.get(), closed);
    EXPECT_TRUE(closed) << side;
    EXPECT_EQ(Digest(got), Digest(last)) << side << ": " << got.size() << " of " << last.size() << " bytes";
    EXPECT_TRUE(WaitForCount("SUCCESS: Session closed from IP = 127.0.0.1", ++sessions)) << side;
  }
  EXPECT_TRUE(Relayed());
}

TEST_F(Faults, ARemoteClosingWhileTheClientStillSendsEndsTheSessionPromptly) {
  ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.1", 1));
  for (bool withReset : {false, true}) {
    Fd client, remote;
    ASSERT_TRUE(Relayed(client, remote, backend));
    std::thread sender([&] {
      const std::string chunk = PatternBytes(1 << 20, 5);
      // Ends when the connection fails or is shut down; bounded in any case.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline && SendBytes(client.get(), chunk)) {
      }
    });
    EXPECT_EQ(ReceiveBytes(remote.get(), 1 << 20).size(), std::size_t{1 << 20});
    if (withReset) {
      CloseWithReset(remote);
    } else {
      remote.reset();
    }
    // A client that keeps sending must not hold the session's end up, and
    // it sees the end while its own bytes are still on the way.
    EXPECT_TRUE(WaitForCount("SUCCESS: Session closed", withReset ? 2 : 1)) << "reset " << withReset;
    // The session's thread waits beside the listener once its work is done
    // and ends when no client comes.
    EXPECT_TRUE(WaitUntil([&] { return relay->Threads() == idleThreads; }, 5s))
        << "reset " << withReset;
    EXPECT_TRUE(PeerClosed(client.get())) << "reset " << withReset;
    // Its send may wait on a closed window until the kernel gives up on
    // the orphaned connection; that is TCP's business, not the relay's.
    ::shutdown(client.get(), SHUT_RDWR);
    sender.join();
  }
  EXPECT_TRUE(relay->Running());
  EXPECT_TRUE(Relayed());
}

TEST_F(Faults, SilentClientsHoldTheirSessionsWithoutHoldingUpAnyoneElse) {
  constexpr int kSilent = 20;
  ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.1", kSilent + 1));
  std::vector<Fd> silent, remotes;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(ConnectLoopback(inport));
    remotes.push_back(backend.Accept());
    ASSERT_TRUE(remotes.back().valid()) << i;
  }
  // A busy client next to them is served in full.
  Fd client, remote;
  ASSERT_TRUE(Relayed(client, remote, backend));
  const std::string bytes = PatternBytes(4 << 20, 13);
  std::thread sender([&] { SendBytes(client.get(), bytes); });
  EXPECT_EQ(Digest(ReceiveBytes(remote.get(), bytes.size())), Digest(bytes));
  sender.join();
  // The remotes can still talk to the silent ones, and a silent client
  // that leaves ends only its own session.
  for (int i = 0; i < kSilent; ++i) {
    ASSERT_TRUE(SendBytes(remotes[i].get(), "hello"));
    EXPECT_EQ(ReceiveBytes(silent[i].get(), 5), "hello") << i;
  }
  silent[0].reset();
  EXPECT_TRUE(PeerClosed(remotes[0].get()));
  remotes[0].reset();
  EXPECT_TRUE(WaitForCount("SUCCESS: Session closed", 1));
  EXPECT_EQ(relay->Count("SUCCESS: Connection established"), kSilent + 1);
}

TEST_F(Faults, RunningOutOfDescriptorsGivesFewLinesAndServiceResumesByItself) {
  constexpr int kHeld = 4;
  ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.1", 100));
  ASSERT_TRUE(Relayed());  // whatever the first session sets up for good
  ASSERT_TRUE(WaitForCount("SUCCESS: Session closed", 1));
  // Its thread waits beside the listener, then ends when no client comes.
  ASSERT_TRUE(WaitUntil([&] { return relay->Threads() == idleThreads; }, 10s));
  const int idle = relay->SettledDescriptors();
  std::vector<Fd> clients(kHeld), remotes(kHeld);
  for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(Relayed(clients[i], remotes[i], backend)) << i;

  // Two descriptors fewer than the live sessions hold: nothing more can be
  // opened until two of them end.
  ASSERT_TRUE(WaitUntil([&] { return relay->BlockedInAccept(); }));
  ASSERT_TRUE(LimitDescriptors(relay->pid(), static_cast<rlim_t>(idle + 2 * kHeld - 2)));
  // The accept already pending took its descriptor before the limit came
  // down, so the first client gets in; its session cannot open a socket to
  // the remote and closes it.
  Fd first = ConnectLoopback(inport);
  ASSERT_TRUE(SendBytes(first.get(), "refused"));
  EXPECT_TRUE(PeerClosed(first.get()));
  EXPECT_TRUE(relay->WaitForLine("ERROR: Cannot create socket"));
  // From now on every accept fails at once.
  const auto exhausted = std::chrono::steady_clock::now();
  Fd waiting = ConnectLoopback(inport);
  ASSERT_TRUE(SendBytes(waiting.get(), "queued"));
  EXPECT_FALSE(backend.Accept(2s).valid());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - exhausted).count();
  const int lines = relay->Count("ERROR: Cannot accept client");
  EXPECT_GE(lines, 1) << "the failures were not logged at all";
  EXPECT_LE(lines, 20 * seconds + 2) << lines << " lines in " << seconds << " s";

  // Three sessions end: the queued client is served without any help, and
  // its session leaves a descriptor for the next accept to wait with.
  constexpr int kEnded = 3;
  for (int i = 0; i < kEnded; ++i) {
    clients[i].reset();
    remotes[i].reset();
  }
  Fd remote = backend.Accept(5s);
  ASSERT_TRUE(remote.valid());
  EXPECT_EQ(ReceiveBytes(remote.get(), 6), "queued");
  ASSERT_TRUE(SendBytes(remote.get(), "served"));
  EXPECT_EQ(ReceiveBytes(waiting.get(), 6), "served");
  // And the failures stop once the ended sessions have let go of their
  // descriptors and the listener waits again: a flood would show within
  // this window.
  ASSERT_TRUE(WaitUntil([&] { return relay->OpenDescriptors() <= idle + 2 * (kHeld - kEnded) + 2; }));
  ASSERT_TRUE(WaitUntil([&] { return relay->BlockedInAccept(); }));
  const int linesAfter = relay->Count("ERROR: Cannot accept client");
  EXPECT_FALSE(backend.Accept(300ms).valid());
  EXPECT_EQ(relay->Count("ERROR: Cannot accept client"), linesAfter);

  ASSERT_TRUE(LimitDescriptors(relay->pid(), RLIM_INFINITY));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Relayed()) << i;
  EXPECT_EQ(relay->Stop(SIGTERM, 5s), 0);
}

TEST_F(Faults, WhileDescriptorsAreShortNoEndedSessionsThreadWaitsForClients) {
  // Every thread waiting in an accept holds a descriptor number, so while
  // the process is near its limit (within DescriptorRoom) or past it, the
  // threads of ended sessions do not join the listener's; otherwise they do.
  enum class Limit { None, WithinTheRoom, NoneLeft };
  struct Case {
    const char* name;
    Limit limit;
    bool joinersExpected;
  };
  const Case cases[] = {
      {"no limit near", Limit::None, true},
      {"the limit within the room, from the sessions' accepts on", Limit::WithinTheRoom, false},
      {"no descriptor left for the next accept", Limit::NoneLeft, false},
  };
  constexpr int kSessions = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.1", 100));
    const int idle = relay->SettledDescriptors();
    if (c.limit == Limit::WithinTheRoom) {
      ASSERT_TRUE(LimitDescriptors(relay->pid(), static_cast<rlim_t>(idle + 300)));
    }
    std::vector<Fd> clients(kSessions), remotes(kSessions);
    for (int i = 0; i < kSessions; ++i) ASSERT_TRUE(Relayed(clients[i], remotes[i], backend)) << i;
    if (c.limit == Limit::NoneLeft) {
      // Every number below the limit taken (the waiting accept holds the
      // lowest free one): once that accept has timed out, the listener's
      // next one finds no descriptor, and it tells so after waiting in vain
      // for a client for as long as an accept would (a second).
      ASSERT_TRUE(LimitDescriptors(relay->pid(), static_cast<rlim_t>(LowestFreeDescriptor(relay->pid()))));
      ASSERT_TRUE(WaitUntil([&] { return relay->ThreadsInAccept() == 0; }, 5s));
      ASSERT_FALSE(WaitUntil([&] { return relay->ThreadsInAccept() > 0; }, 1500ms));
    }
    for (int i = 0; i < kSessions; ++i) {
      clients[i].reset();
      remotes[i].reset();
    }
    // Ended threads join at once, and leave after a second without a client.
    const bool joined = WaitUntil([&] { return relay->ThreadsInAccept() >= 2; }, 800ms, 1ms);
    EXPECT_EQ(joined, c.joinersExpected);
    ASSERT_TRUE(LimitDescriptors(relay->pid(), RLIM_INFINITY));
    EXPECT_TRUE(Relayed());
    EXPECT_EQ(relay->Stop(SIGTERM, 5s), 0) << ReadFile(relay->dir() / "stderr.txt");
    relay.reset();
  }
}

/// A pids cgroup of its own for one process, so that it cannot create
/// threads while the cap is on; the process is put back when this ends.
class ThreadCap {
public:
  explicit ThreadCap(pid_t pid) : pid_(pid) {
    for (const char* base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      std::filesystem::path dir = std::filesystem::path(base) / ("quorvex-test-" + std::to_string(::getpid()));
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      if (std::filesystem::exists(dir / "pids.max") && Write(dir / "cgroup.procs", std::to_string(pid))) {
        base_ = base;
        dir_ = dir;
        return;
      }
      ::rmdir(dir.c_str());
    }
  }
  ~ThreadCap() {
    if (dir_.empty()) return;
    Write(base_ / "cgroup.procs", std::to_string(pid_));
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return !dir_.empty(); }
  /// No more threads than the process has now.
  bool Cap() {
    std::ifstream current(dir_ / "pids.current");
    std::string count;
    return std::getline(current, count) && Write(dir_ / "pids.max", count);
  }
  bool Lift() { return Write(dir_ / "pids.max", "max"); }

private:
  static bool Write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }

  pid_t pid_;
  std::filesystem::path base_, dir_;
};

TEST_F(Faults, ASessionThreadThatCannotBeCreatedGivesBackItsSlotAndClosesTheClient) {
  ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.1", 1));
  ThreadCap cap(relay->pid());
  if (!cap.ok()) GTEST_SKIP() << "no pids cgroup to join (needs root and a pids controller)";
  ASSERT_TRUE(cap.Cap());
  Fd client = ConnectLoopback(inport);
  ASSERT_TRUE(SendBytes(client.get(), "never relayed"));
  EXPECT_TRUE(PeerClosed(client.get()));
  EXPECT_TRUE(relay->WaitForLine("ERROR: Cannot create session thread from IP = 127.0.0.1"));
  EXPECT_FALSE(backend.Accept(200ms).valid());
  ASSERT_TRUE(cap.Lift());
  // With MaxSessions 1, only a slot given back lets this one in.
  EXPECT_TRUE(Relayed());
  EXPECT_EQ(relay->Count("Maximum number of sessions exceeded"), 0);
}

TEST_F(Faults, TheLogFileDeletedOrReplacedIsWrittenAnewAndRelayingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Launch("127.0.0.1", 10));
  ASSERT_TRUE(Relayed());
  ASSERT_TRUE(relay->WaitForLine("SUCCESS: Session closed"));

  // Deleted: the next line creates it again.
  std::filesystem::remove(relay->logFile());
  Fd client, remote;
  ASSERT_TRUE(Relayed(client, remote, backend));
  ASSERT_TRUE(relay->WaitForLine("SUCCESS: Connection established"));
  EXPECT_EQ(relay->Messages().front().rfind("SUCCESS: Connection established", 0), 0u);

  // Replaced by another file: the lines go on in that one.
  const auto other = relay->dir() / "other.log";
  std::ofstream(other, std::ios::binary) << "kept\r\n";
  std::filesystem::rename(other, relay->logFile());
  client.reset();
  remote.reset();
  ASSERT_TRUE(relay->WaitForLine("SUCCESS: Session closed"));
  EXPECT_EQ(relay->Messages().front(), "kept");

  // Replaced by something that cannot be written: lines are lost, relaying
  // is not; once it is gone the file comes back.
  std::filesystem::remove(relay->logFile());
  std::filesystem::create_directory(relay->logFile());
  ASSERT_TRUE(Relayed(client, remote, backend));
  client.reset();
  EXPECT_TRUE(PeerClosed(remote.get()));
  std::filesystem::remove(relay->logFile());
  ASSERT_TRUE(Relayed(client, remote, backend));
  EXPECT_TRUE(relay->WaitForLine("SUCCESS: Connection established"));
  EXPECT_EQ(relay->Stop(SIGTERM, 5s), 0);
  EXPECT_EQ(relay->Count(kStopLine), 1);
}

/// In a private mount namespace, where the relay's directory can be made
/// read-only even for root.
bool ReadOnlyLogDirectory() {
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  LoopbackListener backend;
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1", 10));
  bool ok = Report(relay.StartServing(), "serving");
  const std::uint16_t inport = relay.port();
  const std::string dir = relay.dir().string();
  const int idleSockets = relay.OpenSockets();
  std::filesystem::remove(relay.logFile());
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return Report(false, "read-only bind mount");

  auto relayOnce = [&](const std::string& bytes) {
    Fd client = ConnectLoopback(inport);
    Fd remote = backend.Accept();
    bool good = remote.valid() && SendBytes(client.get(), bytes) && ReceiveBytes(remote.get(), bytes.size()) == bytes &&
                SendBytes(remote.get(), bytes) && ReceiveBytes(client.get(), bytes.size()) == bytes;
    client.reset();
    good = good && PeerClosed(remote.get());
    remote.reset();
    // The session writes its closing line once both ends are in, which is
    // after this side closes: wait until it has let its sockets go, so that
    // line belongs to the state of the directory the test set up.
    return good && WaitUntil([&] { return relay.OpenSockets() <= idleSockets; });
  };
  ok &= Report(relayOnce(PatternBytes(1 << 20, 21)), "relayed while the directory is read-only");
  ok &= Report(!std::filesystem::exists(relay.logFile()), "nothing written to a read-only directory");
  ok &= Report(relay.Running(), "still running");

  ok &= Report(::umount(dir.c_str()) == 0, "writable again");
  ok &= Report(relayOnce("again"), "relayed afterwards");
  ok &= Report(relay.WaitForLine("SUCCESS: Session closed"), "the file is created again");
  auto messages = relay.Messages();
  ok &= Report(!messages.empty() && messages.front().rfind("SUCCESS: Connection established", 0) == 0,
               "it starts with the first line written after");
  ok &= Report(relay.Stop(SIGTERM, 5s) == 0, "exit code 0");
  return ok;
}

TEST(LogFaults, AReadOnlyLogDirectoryLosesLinesButNotService) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  EXPECT_IN_CHILD(ReadOnlyLogDirectory);
}

}  // namespace
}  // namespace quorvex::testing
