// Where the relay used to lose bytes or stop: a session's end, traffic both
// ways at once, and log sinks that cannot take a line. Each runs the real
// executable against loopback peers.

#include "support/child_check.h"
#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kStopLine = "TCP Quorvex V1.00 was stopped";

/// A relay in front of `backend`, listening on a port the system picks.
struct RelayedSetup {
  explicit RelayedSetup(int maxSessions = 10, const std::string& remotehost = "127.0.0.1",
                        std::uint16_t outport = 0)
      : relay(IniText(0, outport != 0 ? outport : backend.port(), remotehost, "127.0.0.1", maxSessions)) {}

  /// Waits for the listening socket alone: some of these relays cannot
  /// write their start line.
  bool Listening() { return WaitUntil([&] { return (inport = relay.ListeningPort()) != 0; }, 5s); }

  /// One short session, both ways, ended by the client; true when every
  /// byte came through and the backend saw the end.
  bool RelayOnce(const std::string& bytes = "ping") {
    Fd client = ConnectLoopback(inport);
    Fd remote = backend.Accept(5s);
    bool good = remote.valid() && SendBytes(client.get(), bytes) &&
                ReceiveBytes(remote.get(), bytes.size(), 5s) == bytes && SendBytes(remote.get(), bytes) &&
                ReceiveBytes(client.get(), bytes.size(), 5s) == bytes;
    client.reset();
    return good && PeerClosed(remote.get());
  }

  LoopbackListener backend;
  std::uint16_t inport = 0;
  RelayProcess relay;
};

/// Bytes waiting to be read on `fd`.
int Queued(int fd) {
  int count = -1;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

/// A connection either straight between the two peers or through a relay;
/// the straight one shows what the peers themselves achieve.
struct Path {
  const char* name;
  bool relayed;
};
constexpr Path kPaths[] = {{"direct", false}, {"relayed", true}};

/// The two ends of a connection from a client to a backend.
struct Ends {
  Fd client;
  Fd backend;
};

/// Starts the relay first when the path goes through it; both ends are
/// invalid when the relay did not come up.
Ends Connect(const Path& path, RelayedSetup& setup) {
  if (!path.relayed) {
    Ends ends;
    ends.client = ConnectLoopback(setup.backend.port());
    ends.backend = setup.backend.Accept(5s);
    return ends;
  }
  Ends ends;
  setup.relay.Start();
  if (!setup.Listening()) return ends;
  ends.client = ConnectLoopback(setup.inport);
  ends.backend = setup.backend.Accept(5s);
  return ends;
}

/// Bounds every send and receive on `fd`, so that a stalled transfer ends
/// the test instead of hanging it.
void BoundWaits(int fd, std::chrono::seconds bound) {
  timeval limit{static_cast<time_t>(bound.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

struct SlowReading {
  std::size_t received = 0;
  bool ended = false;  ///< the end came in order, not as a reset
};

/// Reads 8 KiB every 5 ms and sends a byte each time, until the peer ends
/// (or resets, or 30 s pass).
SlowReading ReadSlowlyWhileSending(int fd) {
  SlowReading result;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buffer[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    ::send(fd, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) result.received += static_cast<std::size_t>(n);
    if (n == 0) result.ended = true;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  return result;
}

/// Discards what comes until the peer ends, resets, or 30 s pass.
void DrainUntilEnd(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) return;
    if (p.revents == 0) continue;
    if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0 && errno != EAGAIN) return;
  }
}

TEST(SessionEnd, BytesOnTheirWayWhenOneSideEndsReachAReaderThatIsSlowAndStillSending) {
  constexpr std::size_t kSent = 1 << 20;
  const std::string bytes = PatternBytes(kSent, 31);
  for (bool clientEnds : {false, true}) {
    for (const Path& path : kPaths) {
      SCOPED_TRACE(std::string(path.name) + (clientEnds ? ", the client ends" : ", the backend ends"));
      RelayedSetup setup(1);
      Ends ends = Connect(path, setup);
      ASSERT_TRUE(ends.client.valid() && ends.backend.valid());
      Fd& sender = clientEnds ? ends.client : ends.backend;
      Fd& reader = clientEnds ? ends.backend : ends.client;
      std::thread send([&] {
        SendBytes(sender.get(), bytes);
        ::shutdown(sender.get(), SHUT_WR);
        DrainUntilEnd(sender.get());
      });
      SlowReading got = ReadSlowlyWhileSending(reader.get());
      reader.reset();
      send.join();
      EXPECT_EQ(got.received, kSent);
      EXPECT_TRUE(got.ended) << "the end came as a reset";
      if (path.relayed) {
        EXPECT_TRUE(setup.relay.WaitForLine("SUCCESS: Session closed from IP = 127.0.0.1"));
        EXPECT_EQ(setup.relay.Stop(SIGTERM, 2s), 0);
      }
    }
  }
}

TEST(SessionEnd, APeerThatNeverReadsHoldsTheCloseOnlyForAWhileAndAStopCutsItAtOnce) {
  for (bool stopWhileClosing : {false, true}) {
    SCOPED_TRACE(stopWhileClosing ? "stopped while closing" : "left to close");
    RelayedSetup setup(1);
    setup.relay.Start();
    ASSERT_TRUE(setup.Listening());
    ASSERT_TRUE(setup.relay.WaitForLine("SUCCESS: Listener UP"));
    const int idleThreads = setup.relay.Threads();
    Fd client = ConnectLoopback(setup.inport);
    Fd backend = setup.backend.Accept(5s);
    ASSERT_TRUE(backend.valid());
    // More than the socket buffers hold, towards a client that never reads
    // and never ends; then the backend resets, which ends the session.
    BoundWaits(backend.get(), 2s);
    const std::string flood = PatternBytes(16 << 20, 51);
    std::thread stream([&] { SendBytes(backend.get(), flood); });
    stream.join();
    CloseWithReset(backend);
    ASSERT_TRUE(setup.relay.WaitForLine("SUCCESS: Session closed from IP = 127.0.0.1"));
    if (stopWhileClosing) {
      EXPECT_EQ(setup.relay.Stop(SIGTERM, 2s), 0);
      EXPECT_EQ(setup.relay.Count(kStopLine), 1);
      continue;
    }
    // The slot is back at once, the thread once the bound has passed.
    EXPECT_TRUE(setup.RelayOnce());
    EXPECT_TRUE(WaitUntil([&] { return setup.relay.Threads() == idleThreads; }, 15s));
    EXPECT_TRUE(PeerClosed(client.get(), 5s)) << "the client was not let go";
    EXPECT_EQ(setup.relay.Stop(SIGTERM, 2s), 0);
  }
}

TEST(FullDuplex, AClientThatUploadsBeforeItReadsAndABackendThatStreamsWhileItReadsBothFinish) {
  constexpr std::size_t kSize = 32 << 20;
  const std::string up = PatternBytes(kSize, 41);
  const std::string down = PatternBytes(kSize, 42);
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    // One slot: a stalled session would hold the whole service.
    RelayedSetup setup(1);
    Ends ends = Connect(path, setup);
    ASSERT_TRUE(ends.client.valid() && ends.backend.valid());
    BoundWaits(ends.client.get(), 10s);
    BoundWaits(ends.backend.get(), 10s);
    std::thread stream([&] { SendBytes(ends.backend.get(), down); });
    std::string uploaded;
    std::thread take([&] { uploaded = ReceiveBytes(ends.backend.get(), kSize, 30s); });
    bool sent = SendBytes(ends.client.get(), up);
    std::string streamed = ReceiveBytes(ends.client.get(), kSize, 30s);
    stream.join();
    take.join();
    EXPECT_TRUE(sent) << "the upload stalled";
    EXPECT_EQ(uploaded.size(), kSize);
    EXPECT_EQ(Digest(uploaded), Digest(up));
    EXPECT_EQ(streamed.size(), kSize);
    EXPECT_EQ(Digest(streamed), Digest(down));
    if (path.relayed) {
      ends.client.reset();
      EXPECT_TRUE(PeerClosed(ends.backend.get()));
      ends.backend.reset();
      // The slot came back.
      EXPECT_TRUE(setup.RelayOnce());
      EXPECT_EQ(setup.relay.Stop(SIGTERM, 2s), 0);
    }
  }
}

TEST(LogSinks, ALogThatIsAFifoNeitherBlocksTheRelayNorTakesItsLines) {
  for (bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader that never reads" : "no reader");
    RelayedSetup setup;
    ASSERT_EQ(::mkfifo(setup.relay.logFile().c_str(), 0644), 0);
    Fd reader;
    if (withReader) reader = Fd(::open(setup.relay.logFile().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    setup.relay.Start();
    EXPECT_TRUE(setup.Listening()) << "the start waits on the log";
    EXPECT_TRUE(setup.RelayOnce());
    EXPECT_EQ(setup.relay.Stop(SIGTERM, 5s), 0) << "the stop waits on the log";
    if (withReader) {
      EXPECT_EQ(Queued(reader.get()), 0) << "lines went into a FIFO";
    }
  }
}

/// Every line of the file has the log's shape and ends in CR LF.
::testing::AssertionResult EveryLineWhole(const std::string& text) {
  static const std::regex kLine(R"(\[[^\[\]]+\] \[[^\[\]]+\])");
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find("\r\n", begin);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "unended: " << text.substr(begin);
    std::string line = text.substr(begin, end - begin);
    if (!std::regex_match(line, kLine)) return ::testing::AssertionFailure() << "broken line: " << line;
    begin = end + 2;
  }
  return ::testing::AssertionSuccess();
}

/// On a two-page tmpfs mounted over the relay's directory, the log fills its
/// page while a second file holds the other, and then space comes back.
bool LinesOnAFullDiskStayWhole() {
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  RelayedSetup setup;
  setup.relay.Start();
  bool ok = Report(setup.Listening(), "port bound");
  ok &= Report(setup.relay.WaitForLine("SUCCESS: Listener UP"), "start lines");
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string dir = setup.relay.dir().string();
  const std::string size = "size=" + std::to_string(2 * page);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) return Report(false, "mount tmpfs");

  ok &= Report(setup.RelayOnce(), "first session");
  ok &= Report(setup.relay.WaitForLine("SUCCESS: Session closed"), "the log has its page");
  const auto filler = setup.relay.dir() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    out << std::string(static_cast<std::size_t>(page), 'x') << std::flush;
    ok &= Report(static_cast<bool>(out), "filler takes the other page");
  }
  // Enough lines to run past the end of the log's page.
  constexpr int kSessions = 60;
  for (int i = 0; i < kSessions; ++i) ok &= Report(setup.RelayOnce(), "session on a full disk");
  const int whileFull = setup.relay.Count("SUCCESS: Connection established");
  ok &= Report(whileFull < kSessions + 1, "some lines were lost to the full disk");

  std::filesystem::remove(filler);
  ok &= Report(setup.RelayOnce("after"), "session after space came back");
  ok &= Report(WaitUntil([&] { return setup.relay.Count("SUCCESS: Connection established") == whileFull + 1; }),
               "the line after space came back");
  ::testing::AssertionResult whole = EveryLineWhole(ReadFile(setup.relay.logFile()));
  ok &= Report(whole, whole.message());
  ok &= Report(setup.relay.Stop(SIGTERM, 5s) == 0, "exit code 0");
  ::umount(dir.c_str());
  return ok;
}

TEST(LogSinks, ALineCutShortByAFullDiskIsTakenBackWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD(LinesOnAFullDiskStayWhole);
}

/// A /dev of our own in a private mount namespace: the null device, and a
/// syslog socket whose reader never reads.
bool MirrorToASyslogThatStoppedReading() {
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  TempDir dev;
  const std::string null = (dev.path() / "null").string();
  std::ofstream(null).close();
  if (::mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0) return Report(false, "bind /dev/null");
  Fd syslog(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (dev.path() / "log").string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(syslog.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Report(false, "bind the syslog socket");
  if (::mount(dev.path().c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) return Report(false, "bind /dev");

  RelayedSetup setup;
  setup.relay.Start();
  bool ok = Report(setup.Listening(), "port bound");
  // Far more lines than the daemon's queue holds.
  constexpr int kSessions = 40;
  int served = 0;
  for (int i = 0; i < kSessions && setup.RelayOnce(); ++i) ++served;
  ok &= Report(served == kSessions, "served " + std::to_string(served) + " of " + std::to_string(kSessions));
  char first[256] = {};
  ssize_t n = ::recv(syslog.get(), first, sizeof first - 1, MSG_PEEK | MSG_DONTWAIT);
  ok &= Report(n > 0 && std::string(first).rfind("<30>", 0) == 0 &&
                   std::string(first).find("QuorvexSrv[") != std::string::npos,
               std::string("the mirror reached the daemon: ") + first);
  ok &= Report(setup.relay.Stop(SIGTERM, 5s) == 0, "SIGTERM stops it");
  ok &= Report(setup.relay.Count("SUCCESS: Connection established") == kSessions, "the file has every line");
  ok &= Report(setup.relay.Count(kStopLine) == 1, "the stop line");
  ::umount2("/dev", MNT_DETACH);
  ::umount2(null.c_str(), MNT_DETACH);
  return ok;
}

TEST(LogSinks, ASyslogThatStopsReadingLosesMirrorLinesButHoldsUpNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD(MirrorToASyslogThatStoppedReading);
}

TEST(RemoteWalk, ALaterAttemptWithoutASocketFailsAsAnAttemptAndTheWalkGoesOn) {
  // 127.0.0.2 never answers (its accept queue is full, so its SYNs are
  // dropped); while the session waits on it, the limit comes down so that
  // the next attempt cannot get a socket.
  LoopbackListener live(64, "127.0.0.1");
  LoopbackListener dead(0, "127.0.0.2", live.port());
  std::vector<Fd> fillers;
  for (int i = 0; i < 3; ++i) {
    Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(live.port());
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    ::connect(filler.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(std::move(filler));
  }
  RelayedSetup setup(10, "127.0.0.2,127.0.0.1", live.port());
  setup.relay.Start();
  ASSERT_TRUE(setup.Listening());
  ASSERT_TRUE(setup.relay.WaitForLine("SUCCESS: Listener UP"));
  const int idle = setup.relay.SettledDescriptors();
  Fd client = ConnectLoopback(setup.inport);
  // The client's socket and the first attempt's: the highest numbers.
  ASSERT_TRUE(WaitUntil([&] { return setup.relay.OpenDescriptors() == idle + 2; }));
  ASSERT_TRUE(LimitDescriptors(setup.relay.pid(), static_cast<rlim_t>(idle + 1)));
  EXPECT_TRUE(PeerClosed(client.get(), 15s));
  const std::string port = std::to_string(live.port());
  EXPECT_TRUE(setup.relay.WaitForLine("ERROR: FATAL Cannot connect to all servers"));
  auto messages = setup.relay.Messages();
  std::vector<std::string> expected{"ERROR: Cannot connect to remote server 127.0.0.2",
                                    "ERROR: Cannot connect to remote server 127.0.0.1",
                                    "ERROR: FATAL Cannot connect to all servers"};
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 2, messages.begin() + 5), expected);
  EXPECT_FALSE(live.Accept(100ms).valid());
  ASSERT_TRUE(LimitDescriptors(setup.relay.pid(), RLIM_INFINITY));
  EXPECT_EQ(setup.relay.Stop(SIGTERM, 5s), 0);
}

}  // namespace
}  // namespace quorvex::testing
