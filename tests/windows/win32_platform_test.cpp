// The Win32 side of the platform layer, on the real calls: the locale's
// formats checked against the system's own date and time formatting, and
// the Windows Sockets 2 layer, the named guard and the log file's sharing.

#include "log/log_time.h"
#include "platform/common/date_patterns.h"
#include "platform/files.h"
#include "platform/log_guard.h"
#include "platform/sockets.h"
#include "platform/win32/locale_formats.h"
#include "platform/win32/windows_headers.h"

#include "support/loopback.h"
#include "support/test_log.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <random>

namespace quorvex {
namespace {

using namespace std::chrono_literals;

constexpr LCID kEnglishUS = 0x0409;

SYSTEMTIME AsSystemTime(const LocalTime& t) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(t.year);
  st.wMonth = static_cast<WORD>(t.month);
  st.wDay = static_cast<WORD>(t.day);
  st.wHour = static_cast<WORD>(t.hour);
  st.wMinute = static_cast<WORD>(t.minute);
  st.wSecond = static_cast<WORD>(t.second);
  return st;
}

std::string SystemDate(LCID locale, const LocalTime& t, const char* picture) {
  SYSTEMTIME st = AsSystemTime(t);
  char out[128] = {};
  int n = ::GetDateFormatA(locale, picture == nullptr ? DATE_SHORTDATE : 0, &st, picture, out, sizeof out);
  return n > 0 ? std::string(out) : "<GetDateFormatA failed>";
}

std::string SystemTime(LCID locale, const LocalTime& t) {
  SYSTEMTIME st = AsSystemTime(t);
  char out[128] = {};
  int n = ::GetTimeFormatA(locale, 0, &st, nullptr, out, sizeof out);
  return n > 0 ? std::string(out) : "<GetTimeFormatA failed>";
}

const LocalTime kDates[] = {{2026, 3, 7, 0, 5, 4}, {2009, 12, 25, 9, 5, 4}, {2031, 10, 31, 13, 5, 4},
                            {2000, 1, 1, 23, 59, 59}};

TEST(LocalePicture, DatesComeOutAsTheSystemFormatsThem) {
  struct Case {
    const char* picture;
    const char* separator;
  };
  const Case cases[] = {
      {"M/d/yyyy", "/"},         {"MM/dd/yy", "/"},       {"dd.MM.yyyy", "."},   {"yyyy-MM-dd", "-"},
      {"d-MMM-yy", "-"},         {"dd MMMM yyyy", "/"},   {"d/M/yyyy", "."},     {"yyyy'y 'M'm 'd'd'", "/"},
      {"''yy''", "/"},           {"'abc''bar' yy", "/"}, {"yyyyy.MMMMM.dd", "."}, {"dd/MM/yyyy", "/"},   {"yyyy.MM.dd.", "."},
  };
  for (const Case& c : cases) {
    TimeFormats formats;
    ASSERT_TRUE(MapShortDatePicture(c.picture, c.separator, formats)) << c.picture;
    for (const LocalTime& t : kDates)
      EXPECT_EQ(FormatShortDate(t, formats), SystemDate(kEnglishUS, t, c.picture))
          << c.picture << " -> " << formats.shortDatePattern;
  }
}

TEST(LocaleFormats, RealLocalesFormatAsTheSystemDoes) {
  // US, Germany, Britain, France, Japan, Korea (designator before the hour).
  for (LCID locale : {0x0409, 0x0407, 0x0809, 0x040C, 0x0411, 0x0412}) {
    TimeFormats formats = ReadTimeFormats(locale);
    for (const LocalTime& t : kDates) {
      EXPECT_EQ(FormatShortDate(t, formats), SystemDate(locale, t, nullptr)) << std::hex << locale;
      EXPECT_EQ(FormatLongTime(t, formats), SystemTime(locale, t)) << std::hex << locale << " hour " << t.hour;
    }
  }
}

/// Runs `call` on a thread of its own and returns once that thread is about
/// to make it: a call still pending a moment later is waiting inside, not
/// merely not started yet.
template <class Call>
auto CallOnItsOwnThread(Call call) {
  auto reached = std::make_shared<std::atomic<bool>>(false);
  auto result = std::async(std::launch::async, [reached, call] {
    *reached = true;
    return call();
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return reached->load(); }));
  return result;
}

/// The socket layer started for one test and shut down at its end, unless
/// the test did that itself: the layer only stops once every start-up of the
/// process has been matched.
class SocketLayer : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started); }
  void TearDown() override {
    if (!shutDown_) SocketLayerShutdown();
  }
  void ShutDownNow() {
    shutDown_ = true;
    SocketLayerShutdown();
  }

  /// A listening socket on a loopback port the system picked.
  SocketHandle Listen(std::uint16_t& port) {
    SocketHandle socket = OpenTcpSocket();
    EXPECT_NE(socket, InvalidSocket);
    EXPECT_TRUE(BindAnyAddress(socket, 0));
    EXPECT_TRUE(ListenOn(socket, 5));
    port = BoundPort(socket);
    return socket;
  }

  static std::uint16_t BoundPort(SocketHandle socket) {
    sockaddr_in sa{};
    int length = sizeof sa;
    ::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&sa), &length);
    return ::ntohs(sa.sin_port);
  }

  /// A connected pair over loopback: {client side, accepted side}.
  std::pair<SocketHandle, SocketHandle> Connect(SocketHandle listening, std::uint16_t port) {
    SocketHandle client = OpenTcpSocket();
    EXPECT_TRUE(ConnectTo(client, IpAddress::FromIPv4(::inet_addr("127.0.0.1")), port, 5000));
    AcceptResult accepted = AcceptClient(listening);
    EXPECT_NE(accepted.socket, InvalidSocket);
    EXPECT_EQ(accepted.peer, IpAddress::FromIPv4(::inet_addr("127.0.0.1")));
    return {client, accepted.socket};
  }

private:
  bool shutDown_ = false;
};

TEST_F(SocketLayer, ShutdownEndsABlockedAcceptAndABlockedWait) {
  std::uint16_t port = 0;
  SocketHandle listening = Listen(port);
  auto [client, served] = Connect(listening, port);

  auto accept = CallOnItsOwnThread([&] { return AcceptClient(listening); });
  auto wait = CallOnItsOwnThread([&, served = served, client = client] {
    // Whatever the wait says after the shutdown, the receive after it must
    // not deliver data: that is how a session sees its end.
    SocketEvents servedFound, clientFound;
    if (!WaitForEither(served, {true, false}, client, {true, false}, -1, servedFound, clientFound)) return true;
    char buffer[16];
    return ReceiveSome(servedFound.readable ? served : client, buffer, sizeof buffer).status != ReceiveStatus::Data;
  });
  // Both calls must still be pending before the stop.
  ASSERT_EQ(accept.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(wait.wait_for(200ms), std::future_status::timeout);

  ShutDownNow();
  ASSERT_EQ(accept.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  AcceptResult result = accept.get();
  EXPECT_EQ(result.socket, InvalidSocket);
  EXPECT_NE(result.failure, AcceptFailure::None);
  EXPECT_TRUE(wait.get());
}

TEST_F(SocketLayer, CarriesBytesBothWaysAndTellsCloseFromReset) {
  std::uint16_t port = 0;
  SocketHandle listening = Listen(port);
  auto [client, served] = Connect(listening, port);

  std::string data(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  auto sent = std::async(std::launch::async, [&, client = client] { return testing::SendBytes(client, data); });
  std::string received;
  std::vector<char> buffer(32768);
  while (received.size() < data.size()) {
    ReceiveResult got = ReceiveSome(served, buffer.data(), buffer.size());
    ASSERT_EQ(got.status, ReceiveStatus::Data);
    received.append(buffer.data(), got.count);
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(received, data);

  ShutdownBoth(client);
  EXPECT_EQ(ReceiveSome(served, buffer.data(), buffer.size()).status, ReceiveStatus::Closed);
  CloseSocket(client);
  CloseSocket(served);

  // A peer that closes with a zero linger time resets the connection. The
  // receive is already waiting when the reset comes: wine reports a reset
  // that arrived before the call as an orderly close.
  auto [resetter, victim] = Connect(listening, port);
  auto reset = CallOnItsOwnThread([&, victim = victim] {
    return ReceiveSome(victim, buffer.data(), buffer.size()).status;
  });
  ASSERT_EQ(reset.wait_for(200ms), std::future_status::timeout);
  linger abort{1, 0};
  ::setsockopt(static_cast<SOCKET>(resetter), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  ::closesocket(static_cast<SOCKET>(resetter));
  EXPECT_EQ(reset.get(), ReceiveStatus::Reset);
  CloseSocket(victim);
}

TEST_F(SocketLayer, ConnectFailsOnARefusedPortAndWorksBlockingOnAListeningOne) {
  // A bound socket that does not listen holds a port nobody accepts on.
  SocketHandle idle = OpenTcpSocket();
  ASSERT_TRUE(BindAnyAddress(idle, 0));
  SocketHandle refused = OpenTcpSocket();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ConnectTo(refused, IpAddress::FromIPv4(::inet_addr("127.0.0.1")), BoundPort(idle), 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "a refusal must not wait for the time-out";
  CloseSocket(refused);
  CloseSocket(idle);

  std::uint16_t port = 0;
  SocketHandle listening = Listen(port);
  auto [client, served] = Connect(listening, port);
  // Back in blocking mode: a receive waits for the data instead of failing.
  auto got = CallOnItsOwnThread([client = client] {
    char buffer[8];
    return ReceiveSome(client, buffer, sizeof buffer);
  });
  ASSERT_EQ(got.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(testing::SendBytes(served, "hi"));
  ReceiveResult result = got.get();
  EXPECT_EQ(result.status, ReceiveStatus::Data);
  EXPECT_EQ(result.count, 2u);
}

TEST_F(SocketLayer, BindRefusesAPortAnotherSocketListensOn) {
  std::uint16_t port = 0;
  Listen(port);
  SocketHandle second = OpenTcpSocket();
  EXPECT_FALSE(BindAnyAddress(second, port));
  CloseSocket(second);
}

TEST(NamedGuard, LetsOneHolderThroughAtATimeAndOnlyOnceCreated) {
  const std::string name = "QuorvexTestGuard-" + std::to_string(::GetCurrentProcessId());
  EXPECT_FALSE(NamedGuardLock(name.c_str()).Held());
  ASSERT_TRUE(CreateNamedGuard(name.c_str()));

  std::atomic<bool> firstReleased{false};
  std::future<bool> second;
  {
    NamedGuardLock first(name.c_str());
    ASSERT_TRUE(first.Held());
    // Whenever the second gets through, the first must have let go by then.
    second = CallOnItsOwnThread([&] {
      NamedGuardLock lock(name.c_str());
      return lock.Held() && firstReleased.load();
    });
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    firstReleased = true;
  }
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

TEST(LogFile, OtherProgramsMayReadButNotWriteAlongside) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "quorvex.log").string();
  ASSERT_TRUE(AppendingFile(path).Append("one\r\n"));

  // Another program's handle that shares everything, as a viewer or editor opens it.
  auto openedBy = [&](DWORD access) {
    HANDLE file = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return win32::ScopedKernelHandle(file == INVALID_HANDLE_VALUE ? nullptr : file);
  };
  {
    win32::ScopedKernelHandle reader = openedBy(GENERIC_READ);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(AppendingFile(path).Append("two\r\n"));
  }
  {
    win32::ScopedKernelHandle writer = openedBy(GENERIC_WRITE);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(AppendingFile(path).Append("three\r\n"));
  }
  EXPECT_EQ(testing::ReadFile(path), "one\r\ntwo\r\n");
}

TEST(ExecutableFiles, TheDirectoryIsThatOfTheRunningExecutable) {
  std::string path = ExecutablePath();
  std::string directory = ExecutableDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.back(), '\\');
  EXPECT_EQ(path.rfind(directory, 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(std::filesystem::path(path).filename(), "quorvex_win32_tests.exe");
}

}  // namespace
}  // namespace quorvex
