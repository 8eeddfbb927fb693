// Remote entries as operators write them, through the real executable: a
// port of the entry's own, IPv6 remotes, names from a hosts file of the
// test's own, and a stop that comes while a session waits for its lookup.

#include "relay/client_thread.h"
#include "relay/session_slots.h"
#include "support/child_check.h"
#include "support/daemon_fixture.h"
#include "support/loopback.h"
#include "support/loopback_native.h"
#include "support/syn_dropper.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

/// A listening socket on ::1, with raw calls: the support's listeners are
/// IPv4. Not listening where the system has no IPv6 loopback.
class IPv6Listener {
public:
  IPv6Listener() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof sa;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_.get(), 64) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
      fd_.reset();
      return;
    }
    port_ = ntohs(sa.sin6_port);
  }
  bool Listening() const { return fd_.valid(); }
  std::uint16_t port() const { return port_; }

  Fd Accept(std::chrono::milliseconds timeout = 10s) {
    pollfd p{static_cast<int>(fd_.get()), POLLIN, 0};
    if (!fd_.valid() || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Fd();
    return Fd(::accept4(static_cast<int>(fd_.get()), nullptr, nullptr, SOCK_CLOEXEC));
  }

private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

/// Whether a connection to ::1 can be made at all.
bool HasIPv6Loopback() {
  IPv6Listener listener;
  if (!listener.Listening()) return false;
  Fd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  sa.sin6_port = htons(listener.port());
  return client.valid() && ::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
         listener.Accept(2s).valid();
}

/// One relay start: a client from 127.0.0.1 is relayed both ways to
/// whichever backend `accept` takes it from, and the log after the two
/// start lines is `expected` (the entries whose attempt failed, then the
/// established and closed lines).
bool RelayedAsExpected(const std::string& ini, const std::function<Fd()>& accept,
                       const std::vector<std::string>& expected, const std::string& what) {
  RelayProcess relay(ini);
  if (!Report(relay.StartServing(), what + ": serving")) return false;
  Fd client = ConnectLoopback(relay.port());
  Fd remote = accept();
  bool ok = Report(remote.valid(), what + ": reached its backend\n" + ReadFile(relay.logFile()));
  ok &= Report(remote.valid() && SendBytes(client.get(), "ping") && ReceiveBytes(remote.get(), 4) == "ping" &&
                   SendBytes(remote.get(), "pong") && ReceiveBytes(client.get(), 4) == "pong",
               what + ": relayed both ways");
  // A session lasts until both sides have ended.
  client.reset();
  remote.reset();
  ok &= Report(relay.WaitForLine("SUCCESS: Session closed"), what + ": session closed");
  const std::vector<std::string> messages = relay.Messages();
  const std::vector<std::string> got(messages.begin() + std::min<std::size_t>(2, messages.size()), messages.end());
  std::string shown;
  for (const std::string& line : got) shown += "\n  " + line;
  ok &= Report(got == expected, what + ": the log after the start lines:" + shown);
  ok &= Report(relay.Stop(SIGTERM, 5s) == 0, what + ": stopped");
  return ok;
}

std::vector<std::string> Lines(const std::vector<std::string>& failedEntries, const std::string& reached) {
  std::vector<std::string> lines;
  for (const std::string& entry : failedEntries) lines.push_back("ERROR: Cannot connect to remote server " + entry);
  lines.push_back("SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host " + reached);
  lines.push_back("SUCCESS: Session closed from IP = 127.0.0.1");
  return lines;
}

std::string Ini(int outport, const std::string& remotehost, const std::string& more = "") {
  return IniText(0, outport, remotehost, "127.0.0.1", 10) + more;
}

TEST(RemoteForms, AnEntrysOwnPortIsReachedAndAnEntryThatCannotWorkFailsItsAttempt) {
  LoopbackListener backend(64, "127.0.0.20");
  // Outport refuses: only an entry's own port reaches the backend.
  LoopbackListener refusing = LoopbackListener::Refusing("127.0.0.20");
  const std::string p = std::to_string(backend.port());
  auto accept = [&] { return backend.Accept(); };
  EXPECT_TRUE(RelayedAsExpected(Ini(refusing.port(), "127.0.0.20:" + p), accept, Lines({}, "127.0.0.20:" + p),
                                "own port"));
  const std::vector<std::string> broken{"127.0.0.20:0", "127.0.0.20:65536", "[::1]", "[127.0.0.20]:" + p,
                                        "127.0.0.20:http"};
  std::string remotehost;
  for (const std::string& entry : broken) remotehost += entry + ",";
  EXPECT_TRUE(RelayedAsExpected(Ini(refusing.port(), remotehost + " 127.0.0.20:" + p), accept,
                                Lines(broken, " 127.0.0.20:" + p), "entries that cannot work"));
}

TEST(RemoteForms, AnIPv6RemoteIsReachedBareWithOutportOrInBracketsWithItsPort) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this system";
  IPv6Listener backend;
  LoopbackListener refusing = LoopbackListener::Refusing();
  const std::string p = std::to_string(backend.port());
  auto accept = [&] { return backend.Accept(); };
  EXPECT_TRUE(RelayedAsExpected(Ini(refusing.port(), "[::1]:" + p), accept, Lines({}, "[::1]:" + p), "brackets"));
  EXPECT_TRUE(RelayedAsExpected(Ini(backend.port(), "::1"), accept, Lines({}, "[::1]:" + p), "bare"));
}

/// Makes `path` read as `text` in this mount namespace only.
bool BindFile(const std::string& path, const std::string& text, TempDir& dir) {
  const std::filesystem::path own = dir.path() / std::filesystem::path(path).filename();
  std::ofstream(own) << text;
  return Report(::mount(own.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + path);
}

/// A private mount namespace whose resolver reads only a hosts file of the
/// test's own.
bool OwnHostsFile(const std::string& hosts, TempDir& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  return BindFile("/etc/hosts", hosts, dir) && BindFile("/etc/nsswitch.conf", "hosts: files\n", dir);
}

/// The addresses the system's resolver gives for `name`, in its order.
std::vector<std::string> Resolved(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = at->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr);
    ::inet_ntop(at->ai_family, raw, text, sizeof text);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

const char* const kHosts =
    "127.0.0.1 localhost\n"
    "127.0.0.21 backend-four\n"
    "127.0.0.31 backend-slow\n"
    "127.0.0.32 backend-slow\n"
    "127.0.0.33 backend-dead\n"
    "127.0.0.34 backend-dead\n"
    "::1 backend-six\n"
    "127.0.0.22 backend-both\n"
    "::1 backend-both\n";

bool NamesOfIPv4Remotes() {
  TempDir etc;
  if (!OwnHostsFile(kHosts, etc)) return false;
  // The resolver must read the test's file, or nothing here means anything.
  if (!Report(Resolved("backend-four") == std::vector<std::string>{"127.0.0.21"},
              "backend-four resolves from the namespace's hosts file") ||
      !Report(Resolved("backend-none").empty(), "backend-none does not resolve"))
    return false;
  LoopbackListener backend(64, "127.0.0.21");
  const std::string p = std::to_string(backend.port());
  LoopbackListener refusing = LoopbackListener::Refusing("127.0.0.21");
  auto accept = [&] { return backend.Accept(); };
  bool ok = RelayedAsExpected(Ini(refusing.port(), "backend-four:" + p, "ResolveNames=1\r\n"), accept,
                              Lines({}, "backend-four:" + p), "a name with its own port");
  ok &= RelayedAsExpected(Ini(backend.port(), "backend-none,backend-four", "ResolveNames=1\r\n"), accept,
                          Lines({"backend-none"}, "backend-four:" + p), "a name that does not resolve, then one");
  ok &= RelayedAsExpected(Ini(backend.port(), "backend-four,127.0.0.21"), accept,
                          Lines({"backend-four"}, "127.0.0.21:" + p), "ResolveNames absent: a name fails as it did");
  ok &= RelayedAsExpected(Ini(backend.port(), "backend-four,127.0.0.21", "ResolveNames=0\r\n"), accept,
                          Lines({"backend-four"}, "127.0.0.21:" + p), "ResolveNames=0");

  // The check looks the names up as a session would, and says what it found.
  RelayProcess check(Ini(backend.port(), "backend-four:" + p + ",backend-none", "ResolveNames=1\r\n"));
  std::string out, err;
  ok &= Report(check.Run({"/CHECK"}, out, err) == 0, "/CHECK with ResolveNames=1 passes: " + err);
  ok &= Report(out.find("  ResolveNames=1\n") != std::string::npos &&
                   out.find("  Remotehost entry \"backend-four:" + p + "\" resolves to 127.0.0.21\n") !=
                       std::string::npos &&
                   out.find("WARNING: Remotehost entry \"backend-none\" is a name that does not resolve now") !=
                       std::string::npos,
               "/CHECK names what each name resolved to:\n" + out);
  RelayProcess unresolved(Ini(backend.port(), "backend-four"));
  ok &= Report(unresolved.Run({"/CHECK"}, out, err) == 1 &&
                   err.find("  ResolveNames=0  (default: no key ResolveNames in [Redirection])") != std::string::npos &&
                   err.find("it is a name, which ResolveNames=1 would look up") != std::string::npos,
               "/CHECK with ResolveNames=0 says a name would be looked up with 1:\n" + err);

  // One connect bound for the entry, whatever number of addresses its name
  // has: the first of two gets half, so that one which never answers does
  // not hide the next, and two that never answer cost the one bound.
  const std::vector<std::string> slow = Resolved("backend-slow");
  if (!Report(slow.size() == 2, "backend-slow has two addresses")) return false;
  SynDropper dropsFirst(slow[0], backend.port());
  LoopbackListener second(64, slow[1], backend.port());
  const std::vector<std::string> dead = Resolved("backend-dead");
  SynDropper deadOne(dead.at(0), backend.port());
  SynDropper deadTwo(dead.at(1), backend.port());
  LogCapture log;
  SessionSlots slots;
  slots.MaxSessions = 10;
  auto session = [&](const std::string& remotehost, int boundMs) {
    LoopbackListener front(64, "127.0.0.1");
    Fd client = ConnectLoopback(front.port());
    Fd served = front.Accept();
    native::SetNonBlocking(served.get());
    SessionSettings settings{backend.port(), remotehost, boundMs};
    settings.ResolveNames = 1;
    Report(slots.TryTakeSlot(), "slot taken");
    Report(TClientThread::Start(std::make_unique<TClientThread>(slots, OwnedSocket(served.release()),
                                                                std::move(settings), "127.0.0.1")),
           "session started");
    return client;
  };
  Fd first = session("backend-slow", 1000);
  ok &= Report(second.Accept(5s).valid(), "the second address of backend-slow reached");
  ok &= Report(log.WaitFor("Redirection to host backend-slow:" + p) && !log.Has("ERROR"),
               "no line for the first address");
  const auto began = std::chrono::steady_clock::now();
  Fd other = session("backend-dead,127.0.0.21", 1000);
  ok &= Report(backend.Accept(5s).valid(), "the entry after backend-dead reached");
  const auto waited = std::chrono::steady_clock::now() - began;
  ok &= Report(waited >= 900ms && waited < 1900ms,
               "backend-dead's two addresses took the one bound of 1 s: " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) + " ms");
  ok &= Report(log.WaitFor("ERROR: Cannot connect to remote server backend-dead") &&
                   log.Count("ERROR: Cannot connect to remote server") == 1,
               "one attempt line for backend-dead");
  first.reset();
  other.reset();
  ok &= Report(WaitUntil([&] { return slots.ActiveSessions == 0; }), "the sessions ended");
  return ok;
}

bool NamesOfIPv6Remotes() {
  TempDir etc;
  if (!OwnHostsFile(kHosts, etc)) return false;
  if (!Report(Resolved("backend-six") == std::vector<std::string>{"::1"}, "backend-six resolves to ::1")) return false;
  const std::vector<std::string> both = Resolved("backend-both");
  if (!Report(both.size() == 2, "backend-both has two addresses")) return false;
  IPv6Listener six;
  const std::string p = std::to_string(six.port());
  LoopbackListener four(64, "127.0.0.22", six.port());
  LoopbackListener refusing = LoopbackListener::Refusing();
  bool ok = RelayedAsExpected(Ini(refusing.port(), "backend-six:" + p, "ResolveNames=1\r\n"),
                              [&] { return six.Accept(); }, Lines({}, "backend-six:" + p), "a name for ::1");
  // Both listen: the first address in the resolver's order serves.
  auto first = [&]() { return both[0] == "::1" ? six.Accept() : four.Accept(); };
  ok &= RelayedAsExpected(Ini(six.port(), "backend-both", "ResolveNames=1\r\n"), first,
                          Lines({}, "backend-both:" + p), "a name with both families");
  return ok;
}

TEST(RemoteNames, ComeFromTheSystemResolverOnlyWithResolveNames1) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  EXPECT_IN_CHILD(NamesOfIPv4Remotes);
}

TEST(RemoteNames, ANameForIPv6OrBothFamiliesReachesTheResolversFirstAddress) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this system";
  EXPECT_IN_CHILD(NamesOfIPv6Remotes);
}

/// In a private network namespace, a name server on 127.0.0.1 that takes
/// every query and answers none.
bool StopWhileALookupWaits() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNET | CLONE_NEWNS)");
  if (std::system("ip link set lo up") != 0) return Report(false, "ip link set lo up");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  TempDir etc;
  if (!BindFile("/etc/hosts", "127.0.0.1 localhost\n", etc) ||
      !BindFile("/etc/nsswitch.conf", "hosts: files dns\n", etc) ||
      !BindFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", etc))
    return false;
  Fd nameServer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!Report(::bind(nameServer.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind 127.0.0.1:53"))
    return false;

  LoopbackListener backend;
  // The control: how long a stop takes here with no session at all (a
  // sanitizer's run-time, for one, adds its own wait at every exit).
  RelayProcess control(Ini(backend.port(), "127.0.0.1"));
  if (!Report(control.StartServing(), "the control serving")) return false;
  const auto controlStopped = std::chrono::steady_clock::now();
  if (!Report(control.Stop(SIGTERM, 10s) == 0, "the control stopped")) return false;
  const auto controlStop =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - controlStopped);

  RelayProcess relay(Ini(backend.port(), "slow.example", "ResolveNames=1\r\n"));
  bool ok = Report(relay.StartServing(), "serving");
  Fd client = ConnectLoopback(relay.port());
  pollfd query{static_cast<int>(nameServer.get()), POLLIN, 0};
  ok &= Report(::poll(&query, 1, 10000) == 1, "the session's lookup asked the name server");
  // The stop waits for no session: one in a lookup gives its slot back at
  // once instead of holding the process for the second it would let a
  // session cut by the stop write its closing line.
  ok &= Report(relay.Stop(SIGTERM, controlStop + 500ms) == 0,
               "the relay ends as soon as one with no session (" + std::to_string(controlStop.count()) +
                   " ms), with exit code 0");
  const std::vector<std::string> messages = relay.Messages();
  ok &= Report(relay.Count("TCP Quorvex V1.00 was stopped") == 1 && relay.Count("ERROR: Cannot connect") == 0 &&
                   relay.Count("ERROR: FATAL") == 0,
               "no attempt line for the lookup the stop cut: " + ReadFile(relay.logFile()));
  ok &= Report(PeerClosed(client.get()), "the client's connection ended");
  return ok;
}

TEST(RemoteNames, AStopWhileASessionWaitsForItsLookupHoldsUpNothingAndLogsNoAttempt) {
  SKIP_UNLESS_ROOT("private namespaces");
  EXPECT_IN_CHILD(StopWhileALookupWaits);
}

}  // namespace
}  // namespace quorvex::testing
