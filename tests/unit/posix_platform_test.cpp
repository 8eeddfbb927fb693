#include "platform/posix/ini_file.h"
#include "platform/posix/locale_formats.h"

#include "log/log_time.h"
#include "platform/files.h"
#include "platform/relay_transfer.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "relay/addresses.h"
#include "relay/client_thread.h"
#include "support/child_check.h"
#include "support/loopback.h"
#include "support/loopback_native.h"
#include "support/test_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <locale.h>
#include <memory>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorvex {
namespace {

TEST(IniText, FindsKeysOfTheRightSection) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: absent
  };
  const Case cases[] = {
      {"[Redirection]\nInport=1", "1"},
      {"[Redirection]\r\nInport=1\r\n", "1"},
      {"[redirection]\ninport=1", "1"},
      {"  [ Redirection ]  \n  Inport  =  1  \n", "1"},
      {"[Redirection]\nInport=\n", ""},
      {"[Redirection]\nInport=1\nInport=2\n", "1"},
      {"[Redirection]\n;Inport=1\nInport=2\n", "2"},
      {"[Redirection]\nInport\nInport=3", "3"},
      {"[Redirection]\nInport=a=b", "a=b"},
      {"[Other]\nInport=1\n", nullptr},
      {"Inport=1\n[Redirection]\n", nullptr},
      {"[Redirection]\nOutport=1\n", nullptr},
      {"[Redirection]\n[Other]\nInport=1\n", nullptr},
      {"", nullptr},
      {"[Redirection", nullptr},
      {"[Redirection]Inport=1", nullptr},
      {"\xEF\xBB\xBF[Redirection]\r\nInport=1\r\n", "1"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF[Redirection]\nInport=1", nullptr},
      {"[Redirection]\rInport=1\r", "1"},
      {"[Redirection]\rOutport=2\rInport=1", "1"},
      {"[Redirection]\r\rInport=1\r\n", "1"},
      {"[Other]\rInport=1\r[Redirection]\rInport=2", "2"},
      // One pair of matching quotes around the value is not part of it.
      {"[Redirection]\nInport=\"18080\"", "18080"},
      {"[Redirection]\nInport = '18080' ", "18080"},
      {"[Redirection]\nInport=\" 1 \"", " 1 "},
      {"[Redirection]\nInport=\"\"", ""},
      {"[Redirection]\nInport=\"\"\"", "\""},
      {"[Redirection]\nInport=\"", "\""},
      {"[Redirection]\nInport=\"1'", "\"1'"},
      {"[Redirection]\nInport=\"1\"2\"", "1\"2"},
      {"[Redirection]\nInport=\"\"1\"\"", "\"1\""},
      {"[Redirection]\nInport=1\"", "1\""},
  };
  for (const auto& c : cases) {
    auto value = FindIniValue(c.text, "Redirection", "Inport");
    EXPECT_EQ(value.value_or("(absent)"), c.expected ? c.expected : "(absent)") << c.text;
  }
}

TEST(IniText, AUtf16FileReadsAsTheSameTextSavedAsUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\xFF\xFE[\0R\0]\0\r\0\n\0", 12), "[R]\r\n"},
      {std::string("\xFF\xFE\xE9\0\xAC\x20", 6), "\xC3\xA9\xE2\x82\xAC"},    // U+00E9, U+20AC
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},       // U+1F600 as a pair
      {std::string("\xFF\xFE\x3D\xD8" "1\0", 6), "?1"},                         // a lone high surrogate
      {std::string("\xFF\xFE\x00\xDE", 4), "?"},                                 // a lone low surrogate
      {std::string("\xFF\xFE" "1\0" "2", 5), "1"},                                // half a character at the end
      {std::string("\xFF\xFE", 2), ""},
      {std::string("\xFE\xFF\0[\0R\0]\0\n", 10), "[R]\n"},                      // big-endian
      {std::string("\xFE\xFF\0\xE9\x20\xAC\xD8\x3D\xDE\x00", 10), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {std::string("\xFE\xFF\xDE\x00" "\0" "1" "2", 7), "?1"},                     // a lone low surrogate, half a character
      {std::string("\xFE", 1), "\xFE"},
      {"[Redirection]\nInport=1", "[Redirection]\nInport=1"},
      {"\xEF\xBB\xBF[R]", "\xEF\xBB\xBF[R]"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(IniTextFromFile(bytes), text);
  const std::string file = IniTextFromFile(std::string("\xFF\xFE[\0R\0]\0\n\0k\0=\0\xE9\0", 16));
  EXPECT_EQ(FindIniValue(file, "R", "k").value_or("(absent)"), "\xC3\xA9");
}

TEST(IniText, KeysOfTheSectionInTheirOrder) {
  const char* text = "k0=0\n[Redirection]\n Inport = 1\n;Outport=2\nMaxSession\nremotehosts=3\n[Other]\nx=1\n"
                     "[REDIRECTION]\nInport=4\nlater=5\n";
  // Only the first section of the name: a later one is not merged into it.
  EXPECT_EQ(FindIniKeys(text, "Redirection"), (std::vector<std::string>{"Inport", "remotehosts"}));
  EXPECT_EQ(FindIniKeys("[R]\nk=1\nk=2\n", "R"), (std::vector<std::string>{"k", "k"}));
  EXPECT_TRUE(FindIniKeys("[Other]\nInport=1", "Redirection").empty());
}

TEST(IniText, ToleratesNulBytesAndMissingLineEnds) {
  const char raw[] = "[Redirection]\nKnownhosts=127.0.0.1\0junk\nInport=5";
  std::string text(raw, sizeof raw - 1);
  EXPECT_EQ(FindIniValue(text, "Redirection", "Inport").value_or("absent"), "5");
  EXPECT_EQ(FindIniValue(text, "Redirection", "Knownhosts").value_or("absent").size(), 14u);
}

/// Whether `text` is a whole sequence of characters in the encoding of
/// the locale `name`.
bool ValidIn(const std::string& name, const std::string& text) {
  locale_t locale = ::newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  locale_t previous = ::uselocale(locale);
  std::mbstate_t state{};
  const char* from = text.c_str();
  std::size_t converted = std::mbsrtowcs(nullptr, &from, 0, &state);
  ::uselocale(previous);
  ::freelocale(locale);
  return converted != static_cast<std::size_t>(-1);
}

TEST(LocaleFormats, MultiByteFormatsGiveWholeCharactersInTheLocalesEncoding) {
  struct Case {
    const char* source;
    const char* charmap;
    std::string date, time;
  };
  const Case cases[] = {
      {"ja_JP", "UTF-8", "2026\u5e7412\u670818\u65e5", "17:15:58"},
      {"ko_KR", "UTF-8", "2026\ub144 12\uc6d4 18\uc77c", "17:15:58"},
      {"ja_JP", "EUC-JP", "2026\xC7\xAF" "12\xB7\xEE" "18\xC6\xFC", "17:15:58"},
      // The second byte of a Big5 character may be ASCII ('~' here).
      {"zh_TW", "BIG5", "2026\xA6~12\xA4\xEB" "18\xA4\xE9", "17:15:58"},
      {"de_DE", "UTF-8", "18.12.2026", "17:15:58"},
  };
  testing::TempDir locales;
  ASSERT_EQ(::setenv("LOCPATH", locales.path().c_str(), 1), 0);
  const LocalTime time{2026, 12, 18, 17, 15, 58};
  for (const Case& c : cases) {
    const std::string name = std::string(c.source) + "." + c.charmap;
    const std::string build = "localedef -i " + std::string(c.source) + " -f " + c.charmap + " " +
                              (locales.path() / name).string() + " >/dev/null 2>&1";
    // localedef warns (exit code 1) on some sources yet writes the locale:
    // the formats read back tell whether it did.
    [[maybe_unused]] const int built = std::system(build.c_str());
    TimeFormats formats = ReadLocaleFormats(name);
    ASSERT_NE(formats.longMonthNames[0], TimeFormats{}.longMonthNames[0])
        << name << ": not generated (localedef and the locales package are needed)";
    const std::string date = FormatShortDate(time, formats), longTime = FormatLongTime(time, formats);
    EXPECT_EQ(date, c.date) << name;
    EXPECT_EQ(longTime, c.time) << name;
    EXPECT_TRUE(ValidIn(name, "[" + date + " " + longTime + "]")) << name;
  }
  ::unsetenv("LOCPATH");
}

TEST(LocaleFormats, ALocaleThatIsNotInstalledGivesTheCLocalesFormats) {
  struct Row {
    const char* name;    ///< as ReadLocaleFormats is given it; "" for the environment's
    const char* lcAll;   ///< the environment, nullptr for unset
    const char* lcTime;
    const char* lang;
  };
  const Row rows[] = {
      {"en_US.UTF-8", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, "en_US.UTF-8"},
      {"", nullptr, "de_DE.UTF-8", "C"},
      {"", "xx_YY.UTF-8", nullptr, "C"},
      {"C", nullptr, nullptr, nullptr},
  };
  // An empty locale directory: none of these is installed, on any machine.
  testing::TempDir locales;
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* variable : {"LOCPATH", "LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(variable);
    saved[variable] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  ASSERT_EQ(::setenv("LOCPATH", locales.path().c_str(), 1), 0);
  auto set = [](const char* variable, const char* value) {
    if (value) ::setenv(variable, value, 1);
    else ::unsetenv(variable);
  };
  const LocalTime time{2027, 1, 1, 1, 24, 57};
  for (const Row& row : rows) {
    set("LC_ALL", row.lcAll);
    set("LC_TIME", row.lcTime);
    set("LANG", row.lang);
    const TimeFormats formats = ReadLocaleFormats(row.name);
    EXPECT_EQ(FormatShortDate(time, formats) + " " + FormatLongTime(time, formats), "01/01/27 01:24:57")
        << row.name << " LC_ALL=" << (row.lcAll ? row.lcAll : "") << " LC_TIME=" << (row.lcTime ? row.lcTime : "")
        << " LANG=" << (row.lang ? row.lang : "");
  }
  for (const auto& [variable, value] : saved) set(variable.c_str(), value ? value->c_str() : nullptr);
}

TEST(DetachedThread, StackIsAtLeastThePlatformMinimumNeverTheDefault) {
  const auto minimum = static_cast<std::size_t>(::sysconf(_SC_THREAD_STACK_MIN));
  // What a thread gets when nobody asks for a size (8 MiB under the usual
  // limits).
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  std::size_t defaultSize = 0;
  pthread_attr_getstacksize(&defaults, &defaultSize);
  pthread_attr_destroy(&defaults);
  for (std::size_t requested : {std::size_t{1024}, minimum, SessionStackSize}) {
    std::promise<std::size_t> size;
    auto got = size.get_future();
    ASSERT_TRUE(StartDetachedThread(
        [&size] {
          pthread_attr_t attr;
          std::size_t bytes = 0;
          if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &bytes);
            pthread_attr_destroy(&attr);
          }
          size.set_value(bytes);
        },
        requested));
    const std::size_t bytes = got.get();
    EXPECT_GE(bytes, std::max(requested, minimum)) << "asked for " << requested;
    EXPECT_LT(bytes, defaultSize) << "asked for " << requested << ": the default stack";
  }
}

TEST(DetachedThread, AnExceptionEndsOnlyItsThreadAndItsWorkIsDestroyed) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(StartDetachedThread([held = std::move(held)] { throw std::bad_alloc(); }, SessionStackSize));
  EXPECT_TRUE(testing::WaitUntil([&] { return watch.expired(); }));
}

/// Restores a resource limit of this process when the test ends.
class LimitFor {
public:
  LimitFor(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    set_ = ::setrlimit(resource_, &lowered) == 0;
  }
  ~LimitFor() { ::setrlimit(resource_, &saved_); }
  bool set() const { return set_; }

private:
  int resource_;
  rlimit saved_{};
  bool set_ = false;
};

TEST(AppendingFile, AWriteCutShortIsCutBackSoTheNextLineStartsWhole) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "quorvex.log").string();
  ASSERT_TRUE(AppendingFile(path).Append("first line\r\n"));
  {
    // Room for five more bytes: the write stops there, as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    LimitFor size(RLIMIT_FSIZE, 12 + 5);
    ASSERT_TRUE(size.set());
    EXPECT_FALSE(AppendingFile(path).Append("second line\r\n"));
  }
  EXPECT_TRUE(AppendingFile(path).Append("third line\r\n"));
  EXPECT_EQ(testing::ReadFile(path), "first line\r\nthird line\r\n");
}

TEST(AppendingFile, ALineStillReachesTheFileWhenTheProcessHasNoDescriptorLeft) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "quorvex.log").string();
  ASSERT_TRUE(AppendingFile(path).Append("before\r\n"));  // the reserve is taken with the first line
  std::vector<int> hogs;
  {
    LimitFor files(RLIMIT_NOFILE, 256);
    ASSERT_TRUE(files.set());
    auto takeEveryDescriptor = [&hogs] {
      for (int fd; hogs.size() < 256 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
      return errno == EMFILE;
    };
    ASSERT_TRUE(takeEveryDescriptor());
    EXPECT_TRUE(AppendingFile(path).Append("out of descriptors\r\n"));
    // The number the line freed must have gone back to the reserve, not to
    // whoever opens next.
    ASSERT_TRUE(takeEveryDescriptor());
    EXPECT_TRUE(AppendingFile(path).Append("still out\r\n"));
    for (int fd : hogs) ::close(fd);
  }
  EXPECT_EQ(testing::ReadFile(path), "before\r\nout of descriptors\r\nstill out\r\n");
}

/// Interrupts a thread with a signal every few milliseconds until told to
/// stop or a bound is reached; the handler does nothing, so each signal
/// only cuts the thread's blocking call short.
class Interrupter {
public:
  explicit Interrupter(pthread_t target) : target_(target) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &saved_);  // no SA_RESTART: the call fails with EINTR
    thread_ = std::thread([this] {
      for (int i = 0; i < kSignals && !stop_; ++i) {
        ::pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      gaveUp_ = !stop_;
    });
  }
  ~Interrupter() {
    StopInTime();
    ::sigaction(SIGUSR1, &saved_, nullptr);
  }
  /// Stops the signals; true when they were still coming.
  bool StopInTime() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !gaveUp_;
  }

private:
  static constexpr int kSignals = 250;  // 5 s of them
  pthread_t target_;
  struct sigaction saved_ {};
  std::atomic<bool> stop_{false};
  std::atomic<bool> gaveUp_{false};
  std::thread thread_;
};

TEST(ConnectTo, SignalsFasterThanTheTimeOutDoNotHoldTheConnectOpen) {
  ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
  // A listener whose accept queue is full drops further SYNs, as a host
  // that is down would.
  testing::LoopbackListener dead(0, "127.0.0.2");
  std::vector<OwnedSocket> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(OpenTcpSocket());
    ConnectTo(fillers.back().Get(), IpAddress::FromIPv4(*ParseDottedIPv4("127.0.0.2")), dead.port(), 100);
  }
  OwnedSocket socket(OpenTcpSocket());
  bool connected = true;
  {
    Interrupter signals(::pthread_self());
    connected = ConnectTo(socket.Get(), IpAddress::FromIPv4(*ParseDottedIPv4("127.0.0.2")), dead.port(), 300);
    EXPECT_TRUE(signals.StopInTime()) << "the connect outlasted 5 s of signals with a 300 ms time-out";
  }
  EXPECT_FALSE(connected);
}

/// Descriptors of this process that are pipe ends; -1 when they cannot be
/// counted.
int PipeEnds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    struct stat status {};
    if (entry->d_name[0] != '.' && ::fstatat(::dirfd(dir), entry->d_name, &status, 0) == 0 &&
        S_ISFIFO(status.st_mode))
      ++count;
  }
  ::closedir(dir);
  return count;
}

/// The sockets of one relayed direction: `sender` writes to `from`, the
/// step relays to `to`, and `receiver` reads; the relay's two non-blocking.
struct RelayedDirection {
  testing::LoopbackListener sourceSide, destinationSide;
  testing::Fd sender = testing::ConnectLoopback(sourceSide.port());
  testing::Fd from = sourceSide.Accept();
  testing::Fd to = testing::ConnectLoopback(destinationSide.port());
  testing::Fd receiver = destinationSide.Accept();
  bool nonBlocking = testing::native::SetNonBlocking(from.get()) && testing::native::SetNonBlocking(to.get());
};

TEST(PipePool, ADescriptorShortageLastsOnlyAsLongAsItself) {
  // A process of its own: the pool is the process's, and this one's must
  // not have been filled by another test yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto shortageThenPlenty = [] {
    using testing::Report;
    RelayedDirection sockets;
    if (!Report(sockets.nonBlocking, "relayed sockets non-blocking")) return false;
    RelayBuffer pending(32 * 1024);
    // One kernel-path step of `bytes`, and the receiver has them all.
    auto relayed = [&](const std::string& bytes) {
      if (!testing::SendBytes(sockets.sender.get(), bytes)) return false;
      pollfd readable{static_cast<int>(sockets.from.get()), POLLIN, 0};
      if (::poll(&readable, 1, 5000) != 1) return false;
      ForwardResult step = ForwardOnce(sockets.from.get(), sockets.to.get(), pending, true);
      return step.received.status == ReceiveStatus::Data && step.received.count == bytes.size() &&
             !step.sendFailed && !pending.HasPending() &&
             testing::ReceiveBytes(sockets.receiver.get(), bytes.size(), std::chrono::seconds(5)) == bytes;
    };
    const int pipeEndsBefore = PipeEnds();
    bool ok = Report(pipeEndsBefore >= 0, "pipe ends counted");
    {
      LimitFor files(RLIMIT_NOFILE, 256);
      ok &= Report(files.set(), "descriptor limit lowered");
      std::vector<int> hogs;
      for (int fd; hogs.size() < 256 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
      ok &= Report(errno == EMFILE, "every descriptor taken");
      ok &= Report(relayed("no descriptor for a pipe"), "relayed through the buffer while out of descriptors");
      for (int fd : hogs) ::close(fd);
    }
    ok &= Report(relayed("descriptors back"), "relayed once descriptors came back");
    ok &= Report(PipeEnds() > pipeEndsBefore, "the step went through a pipe made once descriptors came back");
    return ok;
  };
  EXPECT_IN_CHILD(shortageThenPlenty);
}

/// Bytes the socket has received and not yet given out.
int Queued(int fd) {
  int queued = -1;
  return ::ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

// The relay moves a direction through the kernel only while its source is
// ahead of it, so a step must tell a source with another whole step waiting
// from one it has emptied, on either path.
TEST(RelayStep, TellsWhetherAnotherWholeStepIsStillWaitingAtTheSource) {
  constexpr std::size_t kCapacity = 32 * 1024;
  struct Case {
    const char* name;
    bool kernelPath;
    std::size_t queued;
    bool moreWaiting;
  };
  const Case cases[] = {
      {"a message, through the buffer", false, 64, false},
      {"exactly one step, through the buffer", false, kCapacity, false},
      {"three steps, through the buffer", false, 3 * kCapacity, true},
      {"a message, through a pipe", true, 64, false},
      {"three steps, through a pipe", true, 3 * kCapacity, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedDirection sockets;
    ASSERT_TRUE(sockets.nonBlocking);
    const std::string bytes(c.queued, 'q');
    ASSERT_TRUE(testing::SendBytes(sockets.sender.get(), bytes));
    const int from = static_cast<int>(sockets.from.get());
    for (int waited = 0; Queued(from) < static_cast<int>(c.queued) && waited < 5000; ++waited) SleepMilliseconds(1);
    ASSERT_EQ(Queued(from), static_cast<int>(c.queued));

    RelayBuffer pending(kCapacity);
    ForwardResult step = ForwardOnce(sockets.from.get(), sockets.to.get(), pending, c.kernelPath);
    ASSERT_EQ(step.received.status, ReceiveStatus::Data);
    EXPECT_FALSE(step.sendFailed);
    EXPECT_EQ(step.received.count, std::min(c.queued, kCapacity));
    EXPECT_EQ(StepWaitingAt(sockets.from.get(), kCapacity), c.moreWaiting) << Queued(from) << " bytes left queued";
  }
}

// Bytes held were received into storage of the step's size: a direction
// may take larger steps only once they are all sent.
TEST(RelayStep, ADirectionWidensItsStepsOnlyWhileItHoldsNothing) {
  RelayBuffer held(64 * 1024, 32 * 1024);
  EXPECT_EQ(held.Capacity(), 32u * 1024);
  held.Bytes()[0] = 'x';
  held.Hold(1);
  held.Widen();
  EXPECT_EQ(held.Capacity(), 32u * 1024);
  held.Consume(1);
  held.Widen();
  EXPECT_EQ(held.Capacity(), 64u * 1024);
}

}  // namespace
}  // namespace quorvex
