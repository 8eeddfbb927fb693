// A session's end with a peer that never reads, closes that wait bounded
// under a load of them, the stop during the start and during connects, log
// sinks that cannot take a line, and a remote walk that runs out of
// descriptors. Each runs the real executable against
// loopback peers; the bytes and ends of sessions, against a direct
// connection, are the differential test's.

#include "support/child_check.h"
#include "support/daemon_fixture.h"
#include "support/loopback.h"
#include "support/syn_dropper.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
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
#include <sys/syscall.h>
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
                        std::uint16_t outport = 0, const std::string& more = "")
      : relay(IniText(0, outport != 0 ? outport : backend.port(), remotehost, "127.0.0.1", maxSessions) + more) {}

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

/// Bounds every send and receive on `fd`, so that a stalled transfer ends
/// the test instead of hanging it.
void BoundWaits(int fd, std::chrono::seconds bound) {
  timeval limit{static_cast<time_t>(bound.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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

/// What a relay holds for sessions and their closes: threads waiting in a
/// session's or a close's wait (a poll, or the sleep between looks at what
/// the peer acknowledged), and open sockets. Accepting threads wait elsewhere
/// (accept4), and their number has a bound of its own.
struct Holding {
  int waitingThreads = 0;
  int sockets = 0;
};

Holding HeldBy(pid_t pid) {
  Holding held;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream syscall(it->path() / "syscall");
    long number = -1;
    if (syscall >> number &&
        (number == SYS_poll || number == SYS_ppoll || number == SYS_nanosleep || number == SYS_clock_nanosleep))
      ++held.waitingThreads;
  }
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(it->path(), linkError).string().rfind("socket:", 0) == 0) ++held.sockets;
  }
  return held;
}

/// A client whose receive buffer is as small as the system allows, so that
/// a peer that never reads fills it, and the relay's socket buffers after
/// it, with little.
Fd ConnectWithSmallWindow(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int smallest = 1;
  ::setsockopt(static_cast<int>(fd.get()), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(static_cast<int>(fd.get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  return fd;
}

TEST(SessionEnd, PeersThatNeverReadHoldNoMoreThanMaxSessionsCanUnderALoadOfThem) {
  // About 280 clients a second that send a request, half-close 100 ms later,
  // never read and give up after 300 ms, against MaxSessions 10. The
  // backend streams more than the buffers on the way hold from the start,
  // and ends once it has read the request's end: in order (the session then
  // waits on its client, in its slot), or with a reset (the session ends at
  // once, and its close waits on the client).
  constexpr int kMaxSessions = 10;
  constexpr int kClients = 840;
  constexpr auto kEvery = std::chrono::microseconds(3570);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the backend resets" : "the backend ends in order");
    RelayedSetup setup(kMaxSessions);
    setup.relay.Start();
    ASSERT_TRUE(setup.Listening());
    ASSERT_TRUE(setup.relay.WaitForLine("SUCCESS: Listener UP"));
    const Holding idle = HeldBy(setup.relay.pid());

    std::atomic<bool> loadDone{false};
    std::thread answering([&] {
      const std::string answer = PatternBytes(64 << 10, 61);
      struct Answering {
        Fd socket;
        std::size_t sent = 0;
      };
      std::vector<Answering> open;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline && !(loadDone && open.empty())) {
        if (Fd next = setup.backend.Accept(std::chrono::milliseconds(1)); next.valid()) {
          ::fcntl(static_cast<int>(next.get()), F_SETFL, O_NONBLOCK);
          open.push_back({std::move(next)});
        }
        for (auto it = open.begin(); it != open.end();) {
          const int fd = static_cast<int>(it->socket.get());
          ssize_t sent = ::send(fd, answer.data() + it->sent, answer.size() - it->sent, MSG_NOSIGNAL);
          if (sent > 0) it->sent += static_cast<std::size_t>(sent);
          char buffer[4096];
          ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n > 0 || (n < 0 && errno == EAGAIN)) {
            ++it;
            continue;
          }
          if (reset) {
            CloseWithReset(it->socket);
          } else {
            it->socket.reset();
          }
          it = open.erase(it);
        }
      }
    });
    Holding most = idle;
    std::vector<Fd> clients;
    auto look = [&] {
      Holding now = HeldBy(setup.relay.pid());
      most.waitingThreads = std::max(most.waitingThreads, now.waitingThreads);
      most.sockets = std::max(most.sockets, now.sockets);
    };
    std::vector<std::chrono::steady_clock::time_point> startedAt;
    std::size_t ended = 0, gone = 0;
    auto endDue = [&](std::chrono::steady_clock::time_point now) {
      for (; ended < clients.size() && startedAt[ended] + 100ms <= now; ++ended)
        ::shutdown(static_cast<int>(clients[ended].get()), SHUT_WR);
      for (; gone < clients.size() && startedAt[gone] + 300ms <= now; ++gone) clients[gone].reset();
    };
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
      Fd client = ConnectWithSmallWindow(setup.inport);
      if (client.valid() && SendBytes(client.get(), "GET /never-read HTTP/1.0\r\n\r\n")) {
        clients.push_back(std::move(client));
        startedAt.push_back(std::chrono::steady_clock::now());
      }
      endDue(std::chrono::steady_clock::now());
      if (i % 8 == 0) look();
      next += kEvery;
      std::this_thread::sleep_until(next);
    }
    for (const auto settled = std::chrono::steady_clock::now() + 400ms; std::chrono::steady_clock::now() < settled;) {
      endDue(std::chrono::steady_clock::now());
      look();
      std::this_thread::sleep_for(20ms);
    }
    const int admitted = setup.relay.Count("SUCCESS: Connection established");
    loadDone = true;
    answering.join();
    // Sessions and closes that wait are each at most MaxSessions, with a
    // thread each, two sockets a session and at most two a close (one, once
    // the failed side's last bytes are passed on). Without the bound on
    // closes this load held 31 such threads and 43 sockets.
    EXPECT_LE(most.waitingThreads - idle.waitingThreads, 2 * kMaxSessions);
    EXPECT_LE(most.sockets - idle.sockets, 4 * kMaxSessions);
    EXPECT_GE(admitted, kMaxSessions) << "the load did not get through";
    EXPECT_TRUE(WaitUntil([&] { return HeldBy(setup.relay.pid()).sockets == idle.sockets; }, 10s));
    EXPECT_TRUE(setup.RelayOnce());
    std::printf("%d of %d clients admitted; most held: %d waiting threads, %d sockets (idle %d, %d)\n", admitted,
                kClients, most.waitingThreads, most.sockets, idle.waitingThreads, idle.sockets);
    EXPECT_EQ(setup.relay.Stop(SIGTERM, 5s), 0);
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
  SKIP_UNLESS_ROOT("a private mount namespace");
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
  SKIP_UNLESS_ROOT("a private mount namespace");
  EXPECT_IN_CHILD(MirrorToASyslogThatStoppedReading);
}

TEST(Stop, SessionsConnectingWhenTheStopComesTryNoFurtherRemoteAndLogNoAttemptTheStopCut) {
  // 200 sessions wait on a remote that never answers when the stop comes;
  // the next entry would serve.
  constexpr int kSessions = 200;
  LoopbackListener live(kSessions, "127.0.0.1");
  SynDropper dead("127.0.0.2", live.port());
  RelayedSetup setup(kSessions + 1, "127.0.0.2,127.0.0.1", live.port());
  setup.relay.Start();
  ASSERT_TRUE(setup.Listening());
  ASSERT_TRUE(setup.relay.WaitForLine("SUCCESS: Listener UP"));
  const int idle = HeldBy(setup.relay.pid()).sockets;
  std::vector<Fd> clients;
  for (int i = 0; i < kSessions; ++i) clients.push_back(ConnectLoopback(setup.inport));
  // Each session holds its client and its attempt's socket.
  ASSERT_TRUE(WaitUntil([&] { return HeldBy(setup.relay.pid()).sockets >= idle + 2 * kSessions; }));
  EXPECT_EQ(setup.relay.Stop(SIGTERM, 5s), 0);
  std::vector<std::string> messages = setup.relay.Messages();
  auto attempts = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("Cannot connect") != std::string::npos;
  });
  EXPECT_EQ(attempts, 0) << "attempt lines, where the stop cut every attempt";
  EXPECT_EQ(setup.relay.Count(kStopLine), 1);
  EXPECT_FALSE(live.Accept(200ms).valid()) << "an entry was tried after the stop";
  for (Fd& client : clients) EXPECT_TRUE(PeerClosed(client.get(), 2s));
}

/// Whether the process runs the relay and holds the stop signals back: the
/// program's first step is done. A thread waiting for them in sigwait has
/// them unblocked for the wait, so that counts too.
bool StopSignalsHeld(pid_t pid, const std::filesystem::path& executable) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (std::filesystem::read_symlink(proc + "/exe", ec) != executable) return false;
  std::ifstream syscall(proc + "/syscall");
  long number = -1;
  if (syscall >> number && number == SYS_rt_sigtimedwait) return true;
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

TEST(Stop, AStopAtAnyMomentOfTheStartEndsWithExitCodeZeroAndTheStopLine) {
  // From the program's first step on, whatever the start is doing: reading
  // the settings, writing its lines, starting the listener, binding the port.
  const std::chrono::microseconds kAfterTheFirstStep[] = {std::chrono::microseconds(0), std::chrono::microseconds(100),
                                                          std::chrono::microseconds(300), 1ms, 3ms};
  LoopbackListener backend;
  for (int round = 0; round < 8; ++round) {
    for (auto after : kAfterTheFirstStep) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(after.count()) + " us after the first step");
      RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1", 1));
      relay.Start();
      ASSERT_TRUE(WaitUntil([&] { return StopSignalsHeld(relay.pid(), relay.dir() / "quorvex"); }, 5s, 0ms));
      std::this_thread::sleep_for(after);
      ASSERT_EQ(::kill(relay.pid(), SIGTERM), 0);
      EXPECT_EQ(relay.WaitForExit(5s), 0);
      EXPECT_EQ(relay.Count(kStopLine), 1);
    }
  }
}

TEST(RemoteWalk, ALaterAttemptWithoutASocketFailsAsAnAttemptAndTheWalkGoesOn) {
  // 127.0.0.2 never answers; while the session waits on it, the limit comes
  // down so that the next attempt cannot get a socket. Entries that fail
  // are remembered.
  LoopbackListener live(64, "127.0.0.1");
  SynDropper dead("127.0.0.2", live.port());
  RelayedSetup setup(10, "127.0.0.2,127.0.0.1", live.port(), "RemoteDownSeconds=60\r\n");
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
  // The attempt without a socket was the relay's want, not the remote's
  // failure: the next session passes over only the entry that did fail
  // and reaches 127.0.0.1 at once, where both marked would have it try
  // 127.0.0.2 first again for its whole bound.
  Fd next = ConnectLoopback(setup.inport);
  EXPECT_TRUE(live.Accept(5s).valid());
  EXPECT_EQ(setup.relay.Count("ERROR: Cannot connect to remote server 127.0.0.2"), 1);
  EXPECT_EQ(setup.relay.Stop(SIGTERM, 5s), 0);
}

}  // namespace
}  // namespace quorvex::testing
