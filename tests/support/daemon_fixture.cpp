#include "support/daemon_fixture.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <functional>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvex::testing {
namespace {

// Death by a signal maps to 128 plus its number, as shells do, so SIGKILL (9) gives 137. A status
// that is neither kind of ending gives no code.
std::optional<int> ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

pid_t Spawn(const std::filesystem::path& exe, const std::vector<std::string>& arguments,
            const std::filesystem::path& out, const std::filesystem::path& err) {
  std::vector<std::string> words{exe.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must stay unchanged until the exec.
  // Building them before the fork keeps allocation out of the child.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Both output files are truncated, so a later start with the same paths discards what the
    // earlier process wrote.
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Nothing else of the test's: a descriptor left open here would count
    // against the relay's limit and hold sockets the test means to close.
    ::close_range(3, ~0U, 0);
    // A clean signal state: the test runner may have blocked or ignored some.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

// Changes the soft limit alone and caps it at the hard one: asking for 5000 under a hard limit of
// 4096 sets 4096.
bool LimitDescriptors(pid_t pid, rlim_t count) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = std::min(count, limit.rlim_max);
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

std::string QuorvexExecutable() { return QUORVEX_EXE; }

std::string IniText(int inport, int outport, const std::string& remotehost, const std::string& knownhosts,
                    int maxSessions) {
  return "[Redirection]\r\nInport=" + std::to_string(inport) + "\r\nOutport=" + std::to_string(outport) +
         "\r\nRemotehost=" + remotehost + "\r\nKnownhosts=" + knownhosts +
         "\r\nMaxSessions=" + std::to_string(maxSessions) + "\r\n";
}

RelayProcess::RelayProcess(const std::optional<std::string>& ini) {
  // A private copy gives this relay its own executable file, which ListeningPort later compares
  // with /proc to tell that the exec has happened.
  exe_ = dir_.path() / "quorvex";
  std::filesystem::copy_file(QuorvexExecutable(), exe_);
  if (ini) std::ofstream(dir_.path() / "quorvex.ini", std::ios::binary) << *ini;
}

RelayProcess::~RelayProcess() {
  // A pid that has been reaped may belong to another process, so only a child with no recorded
  // exit is killed and waited for.
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

// Overwrites pid_, so an earlier process should have been waited for first; the destructor knows
// only the latest one.
void RelayProcess::Start(const std::vector<std::string>& arguments) {
  pid_ = Spawn(exe_, arguments, dir_.path() / "stdout.txt", dir_.path() / "stderr.txt");
  exitCode_.reset();
  port_ = 0;
}

void RelayProcess::StartUnder(const std::vector<std::string>& wrapper) {
  std::vector<std::string> arguments(wrapper.begin() + 1, wrapper.end());
  arguments.push_back(exe_.string());
  pid_ = Spawn(wrapper.front(), arguments, dir_.path() / "stdout.txt", dir_.path() / "stderr.txt");
  exitCode_.reset();
  port_ = 0;
}

::testing::AssertionResult RelayProcess::StartServing(std::chrono::milliseconds timeout) {
  Start();
  auto why = [&] {
    return "\nstderr: " + ReadFile(dir() / "stderr.txt") + "\nlog:\n" + ReadFile(logFile());
  };
  // The condition also stores the port it finds. Each of the two waits gets the full timeout, so
  // the call can take about twice that.
  if (!WaitUntil([&] { return (port_ = ListeningPort()) != 0; }, timeout))
    return ::testing::AssertionFailure() << "the relay never listened" << why();
  if (!WaitForLine("SUCCESS: Listener UP", timeout))
    return ::testing::AssertionFailure() << "no start line" << why();
  return ::testing::AssertionSuccess();
}

std::vector<std::uint16_t> RelayProcess::ListeningPorts(const std::string& table) const {
  std::vector<std::uint16_t> ports;
  const std::string proc = "/proc/" + std::to_string(pid_);
  // Until the exec the child still holds the test's own sockets.
  std::error_code ec;
  if (!std::filesystem::equivalent(proc + "/exe", exe_, ec) || ec) return ports;
  std::set<std::string> inodes;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code unreadable;
    std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (!unreadable && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream sockets(proc + "/net/" + table);
  std::string line;
  std::getline(sockets, line);  // column titles
  while (std::getline(sockets, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
    const auto colon = local.find(':');
    if (state == "0A" && colon != std::string::npos && inodes.count(inode) != 0)
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

std::uint16_t RelayProcess::ListeningPort(const std::string& table) const {
  std::vector<std::uint16_t> ports = ListeningPorts(table);
  return ports.empty() ? 0 : ports.front();
}

std::optional<int> RelayProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The status is checked before the clock, so a zero timeout still looks once; Running relies on
  // that. A child can be reaped only once, which is why the code is kept.
  do {
    int status;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitCode_ = ExitCodeOf(status);
      return exitCode_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// An empty result means the process was still running when the timeout passed.
std::optional<int> RelayProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!exitCode_) ::kill(pid_, signal);
  return WaitForExit(timeout);
}

bool RelayProcess::Running() { return pid_ > 0 && !WaitForExit(std::chrono::milliseconds(0)); }

// Runs a separate process to its end, with no timeout, leaving pid_ and the serving relay's output
// files alone.
int RelayProcess::Run(const std::vector<std::string>& arguments, std::string& out, std::string& err) {
  auto outFile = dir_.path() / "run-out.txt", errFile = dir_.path() / "run-err.txt";
  pid_t pid = Spawn(exe_, arguments, outFile, errFile);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out = ReadFile(outFile);
  err = ReadFile(errFile);
  return ExitCodeOf(status).value_or(-1);
}

// A matching line logged before the call satisfies it at once.
bool RelayProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Count(text) > 0; }, timeout);
}

// Counts messages containing the text, not occurrences, so a shorter text also matches longer
// lines.
int RelayProcess::Count(const std::string& text) const {
  int count = 0;
  for (const auto& m : Messages()) count += m.find(text) != std::string::npos;
  return count;
}

namespace {

/// The number of descriptors of `pid` whose link `counted` accepts.
int CountDescriptors(pid_t pid, const std::function<bool(const std::string& link)>& counted) {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    // A link that cannot be read yields an empty string, which OpenDescriptors counts and
    // OpenSockets does not.
    if (counted(std::filesystem::read_symlink(it->path(), linkError).string())) ++count;
  }
  return count;
}

}  // namespace

int RelayProcess::OpenDescriptors() const {
  return CountDescriptors(pid_, [](const std::string&) { return true; });
}

int RelayProcess::OpenSockets() const {
  return CountDescriptors(pid_, [](const std::string& link) { return link.rfind("socket:", 0) == 0; });
}

// Settled means two equal counts 200 ms apart. After 50 looks, about ten seconds, the latest count
// is returned even if it is still changing.
int RelayProcess::SettledDescriptors() const {
  int settled = OpenDescriptors();
  for (int looks = 0; looks < 50; ++looks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int now = OpenDescriptors();
    if (now == settled) break;
    settled = now;
  }
  return settled;
}

int RelayProcess::Threads() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  // No such line could be read, as when the process is gone.
  return -1;
}

int RelayProcess::ThreadsInAccept() const {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream syscall(it->path() / "syscall");
    long number = -1;
    if (syscall >> number && number == SYS_accept4) ++count;
  }
  return count;
}

bool RelayProcess::BlockedInAccept() const { return ThreadsInAccept() > 0; }

::testing::AssertionResult RelayProcess::Relayed(Fd& client, Fd& remote, LoopbackListener& at,
                                                 std::chrono::seconds wait) const {
  if (!client.valid()) return ::testing::AssertionFailure() << "connect failed";
  // The accepted backend end is handed to the caller through remote, so a test can go on using the
  // pair after both directions have been proved.
  remote = at.Accept(wait);
  if (!remote.valid())
    return ::testing::AssertionFailure() << "nothing reached the backend; the log:\n" << ReadFile(logFile());
  if (!SendBytes(client.get(), "ping") || ReceiveBytes(remote.get(), 4) != "ping")
    return ::testing::AssertionFailure() << "ping lost";
  if (!SendBytes(remote.get(), "pong") || ReceiveBytes(client.get(), 4) != "pong")
    return ::testing::AssertionFailure() << "pong lost";
  return ::testing::AssertionSuccess();
}

namespace {
/// The files Start and Run send standard output and error to.
const char* const kOutputFiles[] = {"stdout.txt", "stderr.txt", "run-out.txt", "run-err.txt"};
}  // namespace

bool MountRelayDirectoryReadOnly(const RelayProcess& relay, const std::filesystem::path& writable) {
  const std::string dir = relay.dir().string();
  for (const char* name : kOutputFiles) {
    std::ofstream(relay.dir() / name, std::ios::app).flush();
    std::ofstream(writable / name, std::ios::app).flush();
  }
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    std::fprintf(stderr, "read-only bind mount of %s: %s\n", dir.c_str(), std::strerror(errno));
    return false;
  }
  for (const char* name : kOutputFiles) {
    const std::string from = (writable / name).string(), to = dir + "/" + name;
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::fprintf(stderr, "bind mount of %s: %s\n", to.c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool UnmountRelayDirectory(const RelayProcess& relay) {
  const std::string dir = relay.dir().string();
  for (const char* name : kOutputFiles) ::umount((dir + "/" + name).c_str());
  return ::umount(dir.c_str()) == 0;
}

}  // namespace quorvex::testing
