#include "support/child_check.h"
#include "support/daemon_fixture.h"
#include "support/loopback.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kStartLines{"SUCCESS: Quorvex V1.00 started", "SUCCESS: Listener UP"};
const std::string kStopLine = "TCP Quorvex V1.00 was stopped";

/// A started relay in front of one loopback backend.
class Daemon : public ::testing::Test {
protected:
  void Launch(const std::string& knownhosts = "127.0.0.1", int maxSessions = 10) {
    relay.emplace(IniText(0, backend.port(), "127.0.0.1", knownhosts, maxSessions));
    ASSERT_TRUE(relay->StartServing());
    inport = relay->port();
  }

  LoopbackListener backend;
  std::uint16_t inport = 0;
  std::optional<RelayProcess> relay;
};

TEST_F(Daemon, RelaysRefusesAndStopsOnSigtermWithEveryLineInOrder) {
  Launch("127.0.0.1");
  Fd client = ConnectFrom("127.0.0.1", inport);
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid());
  const std::string up = PatternBytes(1 << 20, 7), down = PatternBytes(1 << 20, 8);
  std::thread sender([&] { SendBytes(client.get(), up); });
  ASSERT_TRUE(SendBytes(remote.get(), down));
  EXPECT_EQ(Digest(ReceiveBytes(remote.get(), up.size())), Digest(up));
  EXPECT_EQ(Digest(ReceiveBytes(client.get(), down.size())), Digest(down));
  sender.join();
  client.reset();
  EXPECT_TRUE(PeerClosed(remote.get()));
  remote.reset();
  ASSERT_TRUE(relay->WaitForLine("SUCCESS: Session closed"));

  Fd stranger = ConnectFrom("127.0.0.2", inport);
  EXPECT_TRUE(PeerClosed(stranger.get()));
  ASSERT_TRUE(relay->WaitForLine("WARNING: Access denied"));

  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
  const std::string port = std::to_string(backend.port());
  auto messages = relay->Messages();
  // The listener's cancelled accept may add its line before the stop line.
  std::erase(messages, "ERROR: Cannot accept client");
  EXPECT_EQ(messages, (std::vector<std::string>{
                          kStartLines[0], kStartLines[1],
                          "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:" + port,
                          "SUCCESS: Session closed from IP = 127.0.0.1", "WARNING: Access denied from IP = 127.0.0.2",
                          kStopLine}));
  std::string raw = ReadFile(relay->logFile());
  std::regex line(R"(\[[^\]\r\n]+ \d{1,2}:\d{2}:\d{2}( [^\]\r\n]+)?\] \[[^\r\n]*\]\r\n)");
  EXPECT_TRUE(std::regex_search(raw, line)) << raw;
  // The cancelled accept's line may also come after the stop line.
  EXPECT_NE(raw.find("] [" + kStopLine + "]\r\n"), std::string::npos) << raw;
}

TEST_F(Daemon, AHeldPortLeavesTheServiceRunningAndStoppable) {
  LoopbackListener other(64, "0.0.0.0");
  RelayProcess process(IniText(other.port(), backend.port(), "127.0.0.1", "127.0.0.1", 1));
  process.Start();
  ASSERT_TRUE(process.WaitForLine("ERROR: Transport endpoint already in use"));
  EXPECT_TRUE(process.Running());
  Fd client = ConnectLoopback(other.port());
  EXPECT_TRUE(other.Accept().valid());
  EXPECT_EQ(process.Stop(SIGTERM, 2s), 0);
  auto messages = process.Messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], kStartLines[0]);
  EXPECT_EQ(messages.back(), kStopLine);
  EXPECT_EQ(process.Count(kStartLines[1]), 1);
}

TEST_F(Daemon, StopCutsLiveSessionsAndTheProcessEndsPromptly) {
  constexpr int kSessions = 50;
  Launch("127.0.0.1", kSessions);
  std::vector<Fd> clients, remotes;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(ConnectFrom("127.0.0.1", inport));
    remotes.push_back(backend.Accept());
    ASSERT_TRUE(remotes.back().valid()) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return relay->Count("Connection established") == kSessions; }));
  EXPECT_EQ(relay->Stop(SIGTERM, 2s), 0);
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(PeerClosed(clients[i].get(), 1s)) << i;
    EXPECT_TRUE(PeerClosed(remotes[i].get(), 1s)) << i;
  }
  EXPECT_EQ(relay->Count(kStopLine), 1);
  // A start right after binds the port again.
  RelayProcess next(IniText(inport, backend.port(), "127.0.0.1", "127.0.0.1", 1));
  ASSERT_TRUE(next.StartServing());
  EXPECT_EQ(next.port(), inport);
  EXPECT_EQ(next.Count("ERROR: Transport endpoint already in use"), 0);
  EXPECT_EQ(next.Stop(SIGINT, 2s), 0);
}

TEST_F(Daemon, HangupAndBrokenPipesDoNotEndIt) {
  Launch();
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

/// In a private network namespace, so a busy 8080 on the machine cannot
/// interfere: the defaults bind 8080, admit only 127.0.0.1, one session,
/// and aim at the built-in remote name, which is never reached.
bool DefaultsWithoutAnIniFile() {
  if (::unshare(CLONE_NEWNET) != 0) return Report(false, "unshare(CLONE_NEWNET)");
  if (std::system("ip link set lo up") != 0) return Report(false, "ip link set lo up");
  RelayProcess relay(std::nullopt);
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
  ok &= Report(relay.Count("ERROR: Cannot connect to remote server quorvex-remote") == 1, "remote name line");
  return ok;
}

TEST(DaemonDefaults, WithoutAnIniFileItUsesTheBuiltInSettings) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD(DefaultsWithoutAnIniFile);
}

/// Registration against a unit directory of a private mount namespace,
/// never the machine's own.
bool InstallAndUninstallWriteAndRemoveTheUnit() {
  const char* units = "/etc/systemd/system";
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  if (::mount("tmpfs", units, "tmpfs", 0, nullptr) != 0) return Report(false, "tmpfs on unit directory");
  if (std::filesystem::exists("/run/systemd") && ::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr) != 0)
    return Report(false, "hide a running systemd");

  RelayProcess relay(std::nullopt);
  const std::string unit = std::string(units) + "/QuorvexSrv.service";
  std::string out, err;
  bool ok = Report(relay.Run({"/INSTALL"}, out, err) == 0, "install exit code");
  ok &= Report(!out.empty() && err.empty(), "install reports success on stdout: " + out + err);
  std::string text = ReadFile(unit);
  ok &= Report(text.find("Description=TCPQuorvex\n") != std::string::npos, "description");
  ok &= Report(text.find("ExecStart=\"" + (relay.dir() / "quorvex").string() + "\"\n") != std::string::npos,
               "ExecStart is the full path, quoted, with no arguments: " + text);
  ok &= Report(text.find("\n[Install]\nWantedBy=multi-user.target\n") != std::string::npos,
               "[Install] lets the unit be enabled");
  ok &= Report(!std::filesystem::exists(std::string(units) + "/multi-user.target.wants"), "installing enables nothing");

  ok &= Report(relay.Run({"-install", "/silent"}, out, err) == 0 && out.empty() && err.empty(),
               "silent install says nothing");
  ok &= Report(relay.Run({"/Uninstall", "-SILENT"}, out, err) == 0 && out.empty(), "silent uninstall");
  ok &= Report(!std::filesystem::exists(unit), "unit removed");
  ok &= Report(relay.Run({"/UNINSTALL", "/SILENT"}, out, err) == 1 && !err.empty() && out.empty(),
               "a failed uninstall reports on stderr even when silent");
  ok &= Report(relay.Run({"/INSTALL", "/UNINSTALL"}, out, err) == 0 && std::filesystem::exists(unit),
               "install wins over uninstall");
  return ok;
}

TEST(DaemonRegistration, InstallAndUninstallWriteAndRemoveTheUnit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!std::filesystem::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no systemd unit directory";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD(InstallAndUninstallWriteAndRemoveTheUnit);
}

/// Runs `exe` with one argument; its exit code, standard output and error
/// together in `output`.
int RunWithArgument(const std::filesystem::path& exe, const std::string& argument, std::string& output) {
  const std::filesystem::path file = exe.parent_path() / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string path = exe.string(), arg = argument;
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  output = ReadFile(file);
  return WEXITSTATUS(status);
}

/// Folders whose names systemd reads specially: those it can run from get a
/// unit it accepts and can enable; the others fail the install, naming why.
bool InstallQuotesThePathOrRefusesIt() {
  const std::string units = "/etc/systemd/system", unit = units + "/QuorvexSrv.service";
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  if (::mount("tmpfs", units.c_str(), "tmpfs", 0, nullptr) != 0) return Report(false, "tmpfs on unit directory");
  if (std::filesystem::exists("/run/systemd") && ::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr) != 0)
    return Report(false, "hide a running systemd");

  struct Case {
    std::string folder;
    bool installable;
  };
  const Case cases[] = {
      {"my relay", true}, {"100%h", true}, {"cost$HOME", true}, {"caf\xC3\xA9 ;*~`", true},
      {"say \"hi\"", false}, {"back\\slash", false}, {"it's", false}, {"tab\there", false}, {"\xFF", false},
  };
  TempDir root;
  bool ok = true;
  bool enabled = false;
  for (const Case& c : cases) {
    const std::filesystem::path dir = root.path() / c.folder, exe = dir / "quorvex";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(QuorvexExecutable(), exe);
    std::string output;
    const int code = RunWithArgument(exe, "/INSTALL", output);
    if (!c.installable) {
      ok &= Report(code == 1 && output.find(exe.string()) != std::string::npos && !std::filesystem::exists(unit),
                   c.folder + ": refused with exit code 1, naming the path: " + output);
      continue;
    }
    ok &= Report(code == 0, c.folder + ": installed: " + output);
    const int verified = std::system(("systemd-analyze verify " + unit + " >" + (root.path() / "verify.txt").string() +
                                      " 2>&1").c_str());
    ok &= Report(verified == 0, c.folder + ": systemd-analyze verify: " + ReadFile(root.path() / "verify.txt") +
                                    ReadFile(unit));
    if (!enabled) {
      enabled = true;
      ok &= Report(std::system("systemctl --root=/ enable QuorvexSrv >/dev/null 2>&1") == 0 &&
                       std::filesystem::exists(units + "/multi-user.target.wants/QuorvexSrv.service"),
                   c.folder + ": systemctl enable");
    }
    std::filesystem::remove(unit);
  }
  return ok;
}

/// The system's reason is part of every failed registration.
bool FailedRegistrationsNameTheReason() {
  const char* units = "/etc/systemd/system";
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  if (::mount("tmpfs", units, "tmpfs", 0, nullptr) != 0) return Report(false, "tmpfs on unit directory");
  RelayProcess relay(std::nullopt);
  std::string out, err;
  int code = relay.Run({"/UNINSTALL"}, out, err);
  bool ok = Report(code == 1 && err.find("No such file or directory") != std::string::npos,
                   "uninstall names ENOENT: " + std::to_string(code) + " " + err);
  if (::mount(nullptr, units, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return Report(false, "unit directory read-only");
  code = relay.Run({"/INSTALL"}, out, err);
  ok &= Report(code == 1 && err.find("Read-only file system") != std::string::npos,
               "install names EROFS: " + std::to_string(code) + " " + err);
  return ok;
}

TEST(DaemonRegistration, InstallQuotesThePathOrRefusesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!std::filesystem::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no systemd unit directory";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD(InstallQuotesThePathOrRefusesIt);
}

TEST(DaemonRegistration, FailedRegistrationsNameTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!std::filesystem::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no systemd unit directory";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD(FailedRegistrationsNameTheReason);
}

}  // namespace
}  // namespace quorvex::testing
