#include "support/child_check.h"
#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <set>
#include <sched.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this. RunWithArgument passes it on so that the spawned
// executable gets this process's environment.
extern char** environ;

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

// Compared by index, so their order counts. The second line is no proof of a bound port: the
// held-port test expects it beside the bind error.
const std::vector<std::string> kStartLines{"SUCCESS: Quorvex V1.00 started", "SUCCESS: Listener UP"};
const std::string kStopLine = "TCP Quorvex V1.00 was stopped";

/// A started relay in front of one loopback backend.
class Daemon : public ::testing::Test {
protected:
  // The ini text asks for port 0, so the real port is known only once StartServing has succeeded.
  // Tests must connect to `inport`, which is 0 until then.
  void Launch(const std::string& knownhosts = "127.0.0.1", int maxSessions = 10) {
    relay.emplace(IniText(0, backend.port(), "127.0.0.1", knownhosts, maxSessions));
    ASSERT_TRUE(relay->StartServing());
    inport = relay->port();
  }

  LoopbackListener backend;
  std::uint16_t inport = 0;
  // Built in Launch, because the ini text needs the backend's port and differs from test to test.
  // As the last member it is destroyed first, while the backend still listens.
  std::optional<RelayProcess> relay;
};

TEST_F(Daemon, RelaysRefusesAndStopsOnSigtermWithEveryLineInOrder) {
  Launch("127.0.0.1");
  Fd client = ConnectFrom("127.0.0.1", inport);
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());
  // 1 << 20 is 1048576 bytes each way. The two directions get different patterns, so data handed
  // back to its own sender would not pass for the other side's.
  const std::string up = PatternBytes(1 << 20, 7), down = PatternBytes(1 << 20, 8);
  // The client's megabyte needs a thread of its own: a blocking send of that size can wait until
  // the far end reads, and this thread reads `remote` only after it has sent `down`.
  std::thread sender([&] { SendBytes(client.get(), up); });
  ASSERT_TRUE(SendBytes(remote.get(), down));
  EXPECT_EQ(Digest(ReceiveBytes(remote.get(), up.size())), Digest(up));
  EXPECT_EQ(Digest(ReceiveBytes(client.get(), down.size())), Digest(down));
  sender.join();
  client.reset();
  EXPECT_TRUE(PeerClosed(remote.get()));
  remote.reset();
  // The session's last line must be in the log before the stranger connects. Otherwise the two
  // lines could swap places and the comparison of the whole log below would fail now and then.
  ASSERT_TRUE(relay->WaitForLine("SUCCESS: Session closed"));

  Fd stranger = ConnectFrom("127.0.0.2", inport);
  EXPECT_TRUE(PeerClosed(stranger.get()));
  ASSERT_TRUE(relay->WaitForLine("WARNING: Access denied"));

  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
  const std::string port = std::to_string(backend.port());
  auto messages = relay->Messages();
  // The listener's cancelled accept may add its line before the stop line.
  std::erase(messages, "ERROR: Cannot accept client");
  // The whole log is compared, so a missing, repeated, additional or misplaced line fails the
  // test, not just a wrong text.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          kStartLines[0], kStartLines[1],
                          "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:" + port,
                          "SUCCESS: Session closed from IP = 127.0.0.1", "WARNING: Access denied from IP = 127.0.0.2",
                          kStopLine}));
  std::string raw = ReadFile(relay->logFile());
  // One or two digits for the hour, two each for minutes and seconds, then an optional suffix: "[x
  // 9:05:07 PM] [y]" and CR LF matches, "[x 9:5:07] [y]" does not. The search is content with one
  // such line anywhere in the file.
  std::regex line(R"(\[[^\]\r\n]+ \d{1,2}:\d{2}:\d{2}( [^\]\r\n]+)?\] \[[^\r\n]*\]\r\n)");
  EXPECT_TRUE(std::regex_search(raw, line)) << raw;
  // The cancelled accept's line may also come after the stop line.
  EXPECT_NE(raw.find("] [" + kStopLine + "]\r\n"), std::string::npos) << raw;
  // Standard error is no terminal here, as under a service manager.
  EXPECT_EQ(ReadFile(relay->dir() / "stderr.txt"), "");
}

TEST_F(Daemon, AHeldPortEndsTheServiceWithExitCode1AndOneLineOnStandardError) {
  LoopbackListener other(64, "0.0.0.0");
  RelayProcess process(IniText(other.port(), backend.port(), "127.0.0.1", "127.0.0.1", 1));
  process.Start();
  EXPECT_EQ(process.WaitForExit(10s), 1);
  const std::string err = ReadFile(process.dir() / "stderr.txt");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("quorvex: the listener could not be set up on 0.0.0.0 port " + std::to_string(other.port()) +
                     ": bind() failed (98: Address already in use) (see " + process.logFile().string() + ")"),
            std::string::npos)
      << err;
  // A start that never listens never says it is up.
  EXPECT_EQ(process.Messages(),
            (std::vector<std::string>{kStartLines[0], "ERROR: Transport endpoint already in use", kStopLine}))
      << ReadFile(process.logFile());
  // Clients still reach the program that holds the port.
  Fd client = ConnectLoopback(other.port());
  EXPECT_TRUE(other.Accept().valid());
}

TEST_F(Daemon, StopCutsLiveSessionsAndTheProcessEndsPromptly) {
  constexpr int kSessions = 50;
  // The session limit equals the number of clients, so all 50 are admitted and none is turned away
  // before the stop.
  Launch("127.0.0.1", kSessions);
  std::vector<Fd> clients, remotes;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(ConnectFrom("127.0.0.1", inport));
    // Accepting within the same turn of the loop keeps clients[i] and remotes[i] the two ends of
    // one session.
    remotes.push_back(backend.Accept());
    ASSERT_TRUE(remotes.back().valid()) << i;
  }
  // A backend connection can be accepted before its log line is written. Waiting for all 50 lines
  // makes sure that the signal meets 50 established sessions.
  ASSERT_TRUE(WaitUntil([&] { return relay->Count("Connection established") == kSessions; }));
  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(PeerClosed(clients[i].get(), 1s)) << i;
    EXPECT_TRUE(PeerClosed(remotes[i].get(), 1s)) << i;
  }
  EXPECT_EQ(relay->Count(kStopLine), 1);
  // A start right after binds the port again.
  RelayProcess next(IniText(inport, backend.port(), "127.0.0.1", "127.0.0.1", 1));
  // This relay is given the first one's port by number. Connections cut a moment ago can linger in
  // TIME_WAIT on that port, where a bind without SO_REUSEADDR would fail, hence the check for no
  // bind error. Its stop by SIGINT must give exit code 0 just as SIGTERM does.
  ASSERT_TRUE(next.StartServing());
  EXPECT_EQ(next.port(), inport);
  EXPECT_EQ(next.Count("ERROR: Transport endpoint already in use"), 0);
  EXPECT_EQ(next.Stop(SIGINT, 2s), 0);
}

TEST_F(Daemon, HangupAndBrokenPipesDoNotEndIt) {
  Launch();
  // The default action of SIGHUP and of SIGPIPE is to end the process, so the checks below pass
  // only if the relay has arranged otherwise for both.
  ASSERT_EQ(::kill(relay->pid(), SIGHUP), 0);
  ::kill(relay->pid(), SIGPIPE);
  // Still serving afterwards.
  Fd client = ConnectFrom("127.0.0.1", inport);
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());
  SendBytes(client.get(), "x");
  EXPECT_EQ(ReceiveBytes(remote.get(), 1), "x");
  EXPECT_TRUE(relay->Running());
  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
}

TEST(DaemonSwitches, AnArgumentThatIsNotASwitchShowsTheUsageExitsWith2AndWritesNoLog) {
  // A relay started by mistake would take the service's port and write into
  // its log: none of these may get that far.
  LoopbackListener backend;
  // The settings are complete and usable, so a relay that ignored a bad argument would really
  // start and leave the log file that the loop looks for.
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1", 1));
  for (const char* argument : {"--help-me", "/?x", "-?", "/CHECKX", "/INSTAL", "INSTALL", "--install", "/", "",
                               "-", "--VERSION", "/H", "8080", "quorvex.ini"}) {
    std::string out, err;
    EXPECT_EQ(relay.Run({argument}, out, err), 2) << argument;
    EXPECT_EQ(out, "") << argument;
    // rfind with position 0 can match only at the start, so this tests for a prefix. For "8080"
    // the output must begin with: quorvex: "8080" is not a switch of quorvex.
    EXPECT_EQ(err.rfind("quorvex: \"" + std::string(argument) + "\" is not a switch of quorvex.\nUsage: quorvex ", 0),
              0u)
        << err;
    EXPECT_FALSE(std::filesystem::exists(relay.logFile())) << argument;
  }
  // One stray word beside a known switch refuses the whole command line.
  std::string out, err;
  EXPECT_EQ(relay.Run({"/CHECK", "extra"}, out, err), 2);
  EXPECT_EQ(out, "");
}

TEST(DaemonSwitches, VersionAndHelpAnswerOnStandardOutput) {
  RelayProcess relay(std::nullopt);
  for (const char* argument : {"/VERSION", "-version", "--version"}) {
    std::string out, err;
    EXPECT_EQ(relay.Run({argument}, out, err), 0) << argument;
    EXPECT_EQ(out, "Quorvex 1.0\n") << argument;
    EXPECT_EQ(err, "") << argument;
  }
  for (const char* argument : {"/HELP", "-Help", "--help", "-h", "/?"}) {
    std::string out, err;
    EXPECT_EQ(relay.Run({argument}, out, err), 0) << argument;
    EXPECT_EQ(out.rfind("Usage: quorvex [/CHECK | /STATUS | /INSTALL | /UNINSTALL | /RELOAD] [/SILENT]\n", 0), 0u)
        << out;
    for (const char* word : {"/CHECK ", "/INSTALL ", "/UNINSTALL ", "/RELOAD ", "/SILENT ", "/VERSION ", "/HELP "})
      EXPECT_NE(out.find(word), std::string::npos) << word;
    EXPECT_EQ(err, "") << argument;
  }
  EXPECT_FALSE(std::filesystem::exists(relay.logFile()));
}

/// What a terminal has shown once `text` shows (never, when it is empty),
/// the other side is closed or `deadline` passes.
std::string ReadTerminalUntil(int terminal, const std::string& text, std::string shown,
                              std::chrono::steady_clock::time_point deadline) {
  // The search covers all of `shown`, including what the caller passed in, so a text split between
  // two reads is still found.
  while ((text.empty() || shown.find(text) == std::string::npos) && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{terminal, POLLIN, 0};
    // A timeout and an interrupted poll both lead back to the loop's condition. The 50 ms slices
    // keep a silent terminal from holding the loop much past the deadline.
    if (::poll(&readable, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once no process holds the terminal any more
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  return shown;
}

/// In a private mount namespace: the relay's directory read-only from the
/// start (even for root), but for its standard output and error, which are
/// bound in from a writable folder.
bool AnUnwritableLogIsToldOnceOnStandardError() {
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  LoopbackListener backend;
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1", 10));
  TempDir writable;
  if (!MountRelayDirectoryReadOnly(relay, writable.path())) return false;

  relay.Start();
  const std::filesystem::path errFile = relay.dir() / "stderr.txt";
  const std::string told = "quorvex: cannot write the log file " + relay.logFile().string() +
                           ": Read-only file system; its lines go to the system log only\n";
  std::uint16_t port = 0;
  bool ok = Report(WaitUntil([&] { return (port = relay.ListeningPort()) != 0; }), "listening");
  ok &= Report(WaitUntil([&] { return ReadFile(errFile).find(told) != std::string::npos; }),
               "the first line's failure is told: " + ReadFile(errFile));
  // A session's two lines and the stop line fail too, and add nothing.
  const int idleSockets = relay.OpenSockets();
  Fd client = ConnectLoopback(port);
  Fd remote = backend.Accept();
  ok &= Report(remote.valid() && SendBytes(client.get(), "ping") && ReceiveBytes(remote.get(), 4) == "ping",
               "relayed while the log cannot be written");
  client.reset();
  ok &= Report(PeerClosed(remote.get()), "the session ended");
  remote.reset();
  ok &= Report(WaitUntil([&] { return relay.OpenSockets() <= idleSockets; }), "the session let its sockets go");
  ok &= Report(relay.Stop(SIGTERM, 5s) == 0, "exit code 0");
  ok &= Report(ReadFile(errFile) == told, "told once, nothing more: " + ReadFile(errFile));
  ok &= Report(!std::filesystem::exists(relay.logFile()), "no log file");
  ok &= Report(UnmountRelayDirectory(relay), "writable again");
  return ok;
}

TEST(DaemonLog, ALogThatCannotBeWrittenAtTheStartIsToldOnceOnStandardError) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  EXPECT_IN_CHILD(AnUnwritableLogIsToldOnceOnStandardError);
}

TEST_F(Daemon, ALogWrittenAtTheStartTellsNothingOnStandardErrorWhenItFailsLater) {
  Launch();
  // Lines that cannot be written once the first one was add nothing.
  std::filesystem::remove(relay->logFile());
  std::filesystem::create_directory(relay->logFile());
  Fd client = ConnectLoopback(inport);
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());
  client.reset();
  EXPECT_TRUE(PeerClosed(remote.get()));
  EXPECT_EQ(relay->Stop(SIGTERM, 5s), 0);
  EXPECT_EQ(ReadFile(relay->dir() / "stderr.txt"), "");
}

TEST(DaemonTerminal, RunInATerminalItShowsEveryLogLineThereToo) {
  LoopbackListener backend;
  RelayProcess relay(IniText(0, backend.port(), "127.0.0.1", "127.0.0.1", 1));
  // The parent keeps `master` and closes its own `slave` after the fork. The child then holds the
  // terminal alone, and reading `master` fails once the child is gone instead of lasting until the
  // deadline.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Fd terminal(master);
  // Built before the fork: in the child of a process that may have other threads, only
  // async-signal-safe calls are allowed until exec, and making a string allocates memory.
  const std::string exe = (relay.dir() / "quorvex").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Standard error on the terminal only, as `quorvex 2>/dev/tty` would.
    ::setsid();
    // Input and output go to /dev/null. All descriptors from 3 up are closed before exec, the
    // child's copies of both terminal ends among them, which leaves standard error as its one hold
    // on the terminal.
    int none = ::open("/dev/null", O_RDWR);
    ::dup2(none, 0);
    ::dup2(none, 1);
    ::dup2(slave, 2);
    ::close_range(3, ~0U, 0);
    // A signal mask survives exec. Emptying it keeps signals that the test process may have
    // blocked, such as the SIGTERM sent below, from staying blocked in the relay.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The signal waits until the listener's line has shown, so that both start lines are written
  // before the stop begins.
  std::string shown = ReadTerminalUntil(master, "[SUCCESS: Listener UP]", "", deadline);
  ::kill(pid, SIGTERM);
  int status = 0;
  // The process must have ended before the last read. What it wrote still waits in the terminal,
  // and that read then stops at the error instead of using up its 2 s.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Everything it wrote, the lines after the stop line included.
  shown = ReadTerminalUntil(master, "", shown, std::chrono::steady_clock::now() + 2s);
  // The terminal turns each line feed into CR LF: line for line the file's.
  const std::string raw = ReadFile(relay.logFile());
  for (const std::string& line : {kStartLines[0], kStartLines[1], kStopLine})
    EXPECT_NE(raw.find("] [" + line + "]\r\n"), std::string::npos) << raw;
  EXPECT_EQ(shown, raw);
}

/// In a private network namespace, so a busy 8080 on the machine cannot
/// interfere: the defaults bind 8080, admit only 127.0.0.1, one session,
/// and aim at the built-in remote name, which is never reached.
bool DefaultsWithoutAnIniFile() {
  if (::unshare(CLONE_NEWNET) != 0) return Report(false, "unshare(CLONE_NEWNET)");
  // A new network namespace has only a loopback interface, and that one starts down; without this
  // step no client could connect.
  if (std::system("ip link set lo up") != 0) return Report(false, "ip link set lo up");
  RelayProcess relay(std::nullopt);
  // `ok &=` still evaluates its right side after an earlier failure, so one run reports all the
  // checks that went wrong.
  bool ok = Report(relay.StartServing() && relay.port() == 8080, "port 8080 bound");
  Fd admitted = ConnectFrom("127.0.0.1", 8080);
  ok &= Report(PeerClosed(admitted.get()), "admitted client closed after its session found no remote");
  ok &= Report(relay.WaitForLine("ERROR: FATAL Cannot connect to all servers"), "fatal line");
  Fd stranger = ConnectFrom("127.0.0.2", 8080);
  ok &= Report(PeerClosed(stranger.get()), "stranger closed");
  ok &= Report(relay.WaitForLine("WARNING: Access denied from IP = 127.0.0.2"), "access line");
  ok &= Report(relay.Stop(SIGTERM, 2s) == 0, "exit code 0");
  auto messages = relay.Messages();
  ok &= Report(messages.size() >= 5 && messages[0] == kStartLines[0] && messages[1] == kStartLines[1],
               "start lines first");
  // Exactly one: the admitted client caused a single attempt at the remote name and the refused
  // stranger caused none.
  ok &= Report(relay.Count("ERROR: Cannot connect to remote server quorvex-remote") == 1, "remote name line");
  return ok;
}

TEST(DaemonDefaults, WithoutAnIniFileItUsesTheBuiltInSettings) {
  SKIP_UNLESS_ROOT("a private network namespace");
  // unshare moves the calling process itself, so this runs in a child and the other tests keep the
  // machine's network.
  EXPECT_IN_CHILD(DefaultsWithoutAnIniFile);
}

/// A private mount namespace whose unit directory is an empty tmpfs, and
/// where no running systemd can be seen: registration there never touches
/// the machine's own.
bool PrivateUnitDirectory() {
  // Nothing here is unmounted again: the mounts disappear with the namespace when its last process
  // ends.
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  // A new mount namespace begins as a copy whose mounts may still be shared with the original.
  // Without this recursive switch to private, the tmpfs mounts below could show up on the machine
  // itself.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  if (::mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, nullptr) != 0)
    return Report(false, "tmpfs on unit directory");
  // systemd's tools take the folder /run/systemd/system as the sign of a running systemd, and an
  // empty tmpfs over its parent hides it. Where the parent does not exist there is nothing to
  // hide.
  if (std::filesystem::exists("/run/systemd") && ::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr) != 0)
    return Report(false, "hide a running systemd");
  return true;
}

/// What `systemd-analyze verify` says of a unit file, empty when it takes
/// every line. The man page it names need not be installed here.
std::string VerifyUnit(const std::string& unit, const std::filesystem::path& scratch) {
  // Both paths go into a shell command without quotes, so they must hold no spaces or shell
  // characters. That is why callers with oddly named folders pass a plain scratch folder instead.
  const std::filesystem::path said = scratch / "verify.txt";
  const int code = std::system(("systemd-analyze verify --man=no " + unit + " >" + said.string() + " 2>&1").c_str());
  std::string text = ReadFile(said);
  // Callers look only at whether the text is empty, so a failure that printed nothing has to
  // produce some. Warnings printed with exit code 0 are returned too and count as a complaint.
  if (code != 0 && text.empty()) text = "exit status " + std::to_string(code);
  return text;
}

/// Runs `exe` with one argument; its exit code, standard output and error
/// together in `output`.
int RunWithArgument(const std::filesystem::path& exe, const std::string& argument, std::string& output) {
  const std::filesystem::path file = exe.parent_path() / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order: descriptor 1 is opened on the file first, then 2 becomes a copy
  // of it. The other way round, 2 would copy the caller's standard output. Sharing one file offset
  // also keeps the streams from overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // argv wants writable char pointers, hence the copies. No shell is involved, so quotes, spaces
  // and dollar signs in the path reach the executable unchanged.
  std::string path = exe.string(), arg = argument;
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno. The -1 here and for a child
  // ended by a signal cannot be mistaken for an exit code, which lies between 0 and 255.
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  output = ReadFile(file);
  return WEXITSTATUS(status);
}

bool InstallAndUninstallWriteAndRemoveTheUnit() {
  if (!PrivateUnitDirectory()) return false;
  const std::string units = "/etc/systemd/system", unit = units + "/QuorvexSrv.service";
  const std::string link = units + "/multi-user.target.wants/QuorvexSrv.service";

  RelayProcess relay(std::nullopt);
  std::string out, err;
  bool ok = Report(relay.Run({"/INSTALL"}, out, err) == 0, "install exit code");
  ok &= Report(!out.empty() && err.empty(), "install reports success on stdout: " + out + err);
  const std::string text = ReadFile(unit);
  const std::string folder = relay.dir().string();
  for (const std::string& line : std::vector<std::string>{
           "[Unit]\nDescription=TCPQuorvex\nDocumentation=man:quorvex(8)\n", "\nType=notify\nNotifyAccess=main\n",
        "\nExecStart=\"" + folder + "/quorvex\"\nExecReload=/bin/kill -HUP $MAINPID\n", "\nRestart=on-failure\n",
        "\nTasksMax=infinity\n",
        "\nLimitNOFILE=524288\nEnvironment=GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0\n", "\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "\nProtectSystem=strict\n",
        "\nReadWritePaths=\"" + folder + "\"\n", "\nRestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n",
        "\nSystemCallFilter=@system-service\n", "\n[Install]\nWantedBy=multi-user.target\n"})
    ok &= Report(text.find(line) != std::string::npos, "the unit has " + line + ":\n" + text);
  ok &= Report(text.find("\nUser=") == std::string::npos, "the relay runs as root");
  // An executable under /tmp would vanish behind a private /tmp.
  ok &= Report(text.find("PrivateTmp") == std::string::npos, "no private /tmp for an executable in /tmp");
  const std::string verified = VerifyUnit(unit, relay.dir());
  ok &= Report(verified.empty(), "systemd-analyze verify takes every key: " + verified);
  ok &= Report(!std::filesystem::exists(units + "/multi-user.target.wants"), "installing enables nothing");

  ok &= Report(relay.Run({"-install", "/silent"}, out, err) == 0 && out.empty() && err.empty(),
               "silent install says nothing, and this executable's own unit is written again");
  ok &= Report(std::system("systemctl --root=/ enable QuorvexSrv >/dev/null 2>&1") == 0 &&
                   std::filesystem::is_symlink(link),
               "systemctl enable");
  ok &= Report(relay.Run({"/Uninstall", "-SILENT"}, out, err) == 0 && out.empty(), "silent uninstall: " + err);
  ok &= Report(!std::filesystem::exists(unit), "unit removed");
  ok &= Report(!std::filesystem::is_symlink(link), "the link enabling it removed too");
  ok &= Report(relay.Run({"/UNINSTALL", "/SILENT"}, out, err) == 1 && !err.empty() && out.empty(),
               "a failed uninstall reports on stderr even when silent");
  ok &= Report(relay.Run({"/INSTALL", "/UNINSTALL"}, out, err) == 0 && std::filesystem::exists(unit),
               "install wins over uninstall");

  // Another folder's executable finds the name taken, as on Windows.
  RelayProcess second(std::nullopt);
  ok &= Report(second.Run({"/INSTALL"}, out, err) == 1 &&
                   err.find("the service exists already") != std::string::npos &&
                   err.find(folder + "/quorvex") != std::string::npos && ReadFile(unit) == text,
               "a second folder's /INSTALL refuses, naming the executable the unit runs: " + err);
  ok &= Report(second.Run({"/UNINSTALL"}, out, err) == 1 && err.find("runs another executable") != std::string::npos &&
                   err.find(folder + "/quorvex") != std::string::npos && ReadFile(unit) == text,
               "a second folder's /UNINSTALL refuses and keeps the unit, naming the executable it runs: " + err);
  ok &= Report(second.Run({"/UNINSTALL", "/SILENT"}, out, err) == 1 && !err.empty() && ReadFile(unit) == text,
               "so does a silent one, on stderr: " + err);

  // A home folder stays visible, read-only but for the relay's own folder,
  // and only there does /tmp become private.
  ok &= Report(relay.Run({"/UNINSTALL"}, out, err) == 0, "uninstall before the home folder's install");
  if (::mount("tmpfs", "/home", "tmpfs", 0, nullptr) != 0) return Report(false, "tmpfs on /home");
  const std::filesystem::path home = "/home/operator/quorvex relay";
  std::filesystem::create_directories(home);
  std::filesystem::copy_file(QuorvexExecutable(), home / "quorvex");
  std::string output;
  ok &= Report(RunWithArgument(home / "quorvex", "/INSTALL", output) == 0, "install from a home folder: " + output);
  const std::string homeUnit = ReadFile(unit);
  for (const std::string line : {"\nProtectHome=read-only\n", "\nPrivateTmp=yes\n",
                                 "\nReadWritePaths=\"/home/operator/quorvex relay\"\n"})
    ok &= Report(homeUnit.find(line) != std::string::npos, "the home folder's unit has " + line + homeUnit);
  const std::string homeVerified = VerifyUnit(unit, relay.dir());
  ok &= Report(homeVerified.empty(), "systemd-analyze verify of the home folder's unit: " + homeVerified);
  return ok;
}

TEST(DaemonRegistration, InstallAndUninstallWriteAndRemoveTheUnit) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  if (!std::filesystem::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no systemd unit directory";
  EXPECT_IN_CHILD(InstallAndUninstallWriteAndRemoveTheUnit);
}

/// Folders whose names systemd reads specially: those it can run from get a
/// unit it accepts and can enable; the others fail the install, naming why.
bool InstallQuotesThePathOrRefusesIt() {
  const std::string units = "/etc/systemd/system", unit = units + "/QuorvexSrv.service";
  if (!PrivateUnitDirectory()) return false;

  struct Case {
    std::string folder;
    bool installable;
  };
  // The accepted names hold a space, the percent sign of systemd's specifiers, the dollar sign of
  // its variables, and UTF-8 with shell characters. The refused ones hold either kind of quote, a
  // backslash, a tab, or the byte FF, which never occurs in UTF-8.
  const Case cases[] = {
      {"my relay", true}, {"100%h", true}, {"cost$HOME", true}, {"caf\xC3\xA9 ;*~`", true},
      {"say \"hi\"", false}, {"back\\slash", false}, {"it's", false}, {"tab\there", false}, {"\xFF", false},
  };
  TempDir root;
  bool ok = true;
  // Enabling is tried once, with the first folder that installs; the later ones are checked by
  // exit code and systemd-analyze alone.
  bool enabled = false;
  for (const Case& c : cases) {
    const std::filesystem::path dir = root.path() / c.folder, exe = dir / "quorvex";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(QuorvexExecutable(), exe);
    std::string output;
    const int code = RunWithArgument(exe, "/INSTALL", output);
    if (!c.installable) {
      // All three must hold: exit code 1, the path in the output, and no unit left behind.
      ok &= Report(code == 1 && output.find(exe.string()) != std::string::npos && !std::filesystem::exists(unit),
                   c.folder + ": refused with exit code 1, naming the path: " + output);
      continue;
    }
    ok &= Report(code == 0, c.folder + ": installed: " + output);
    const std::string verified = VerifyUnit(unit, root.path());
    ok &= Report(verified.empty(), c.folder + ": systemd-analyze verify: " + verified + ReadFile(unit));
    if (!enabled) {
      enabled = true;
      ok &= Report(std::system("systemctl --root=/ enable QuorvexSrv >/dev/null 2>&1") == 0 &&
                       std::filesystem::exists(units + "/multi-user.target.wants/QuorvexSrv.service"),
                   c.folder + ": systemctl enable");
    }
    // Each case has to start without a unit. The refused ones check that none exists, and one left
    // by another folder would make the next install fail because the name is taken.
    std::filesystem::remove(unit);
  }
  return ok;
}

/// The system's reason is part of every failed registration.
bool FailedRegistrationsNameTheReason() {
  const char* units = "/etc/systemd/system";
  if (!PrivateUnitDirectory()) return false;
  RelayProcess relay(std::nullopt);
  std::string out, err;
  int code = relay.Run({"/UNINSTALL"}, out, err);
  bool ok = Report(code == 1 && err.find("No such file or directory") != std::string::npos,
                   "uninstall names ENOENT: " + std::to_string(code) + " " + err);
  // Root is not stopped by missing write permission, but a read-only mount stops it too. The
  // remount affects only the tmpfs that PrivateUnitDirectory put there.
  if (::mount(nullptr, units, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return Report(false, "unit directory read-only");
  code = relay.Run({"/INSTALL"}, out, err);
  ok &= Report(code == 1 && err.find("Read-only file system") != std::string::npos,
               "install names EROFS: " + std::to_string(code) + " " + err);
  return ok;
}

TEST(DaemonRegistration, InstallQuotesThePathOrRefusesIt) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  if (!std::filesystem::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no systemd unit directory";
  EXPECT_IN_CHILD(InstallQuotesThePathOrRefusesIt);
}

TEST(DaemonRegistration, FailedRegistrationsNameTheReason) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  // PrivateUnitDirectory mounts over this folder and does not create it, so a machine without it
  // skips the test instead of failing it.
  if (!std::filesystem::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no systemd unit directory";
  EXPECT_IN_CHILD(FailedRegistrationsNameTheReason);
}

}  // namespace
}  // namespace quorvex::testing
