/*
 * Feeds fixed times, locale settings and messages to the log's formatting functions, then drives
 * WriteLog against a real file. The formatting tests build LocalTime and TimeFormats by hand, so
 * their results depend on neither the clock nor the machine's locale. The WriteLog tests hold a
 * LogCapture and compare its parsed messages or the raw bytes. The log directory is state of the
 * whole process, so a test that points it elsewhere must point it back before it reads the capture
 * again.
 */
#include "log/activity_log.h"
#include "log/log_time.h"

#include "support/test_log.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace quorvex {
namespace {

// Day first, dots in the date and a 24-hour clock. The time separator keeps its default, which is
// why FormatLogLine is expected to give 08:30:00 with colons.
TimeFormats German() {
  TimeFormats f;
  f.shortDatePattern = "dd/mm/yyyy";
  f.dateSeparator = '.';
  f.hourLeadingZero = true;
  f.clock24 = true;
  return f;
}

// A slash in the pattern stands for the separator: "dd/mm/yyyy" with '.' gives 07.03.2026. The
// number of m letters picks the month's form, 3, 03, Mar or March, and letter case makes no
// difference. Quoted text is copied without its quotes, so the d of "day" is not replaced by the
// 7.
TEST(LogTime, FormatsTheShortDatePattern) {
  const LocalTime t{2026, 3, 7, 9, 5, 4};
  struct Case {
    const char* pattern;
    char separator;
    const char* expected;
  };
  const Case cases[] = {
      {"m/d/yy", '/', "3/7/26"},
      {"dd/mm/yyyy", '.', "07.03.2026"},
      {"yyyy/mm/dd", '-', "2026-03-07"},
      {"d/m/y", '/', "7/3/26"},
      {"d mmm yyyy", '/', "7 Mar 2026"},
      {"dd mmmm yy", '/', "07 March 26"},
      {"M/D/YYYY", '/', "3/7/2026"},
      {"yyyy'年'm'月'd'日'", '/', "2026年3月7日"},
      {"\"day\" d", '/', "day 7"},
  };
  for (const auto& c : cases) {
    TimeFormats f;
    f.shortDatePattern = c.pattern;
    f.dateSeparator = c.separator;
    EXPECT_EQ(FormatShortDate(t, f), c.expected) << c.pattern;
  }
}

// On the 12-hour clock, hour 0 shows as 12 am, 12 as 12 pm and 13 as 1 pm. The zero flag pads the
// hour alone; minutes and seconds have two digits either way.
TEST(LogTime, FormatsTheLongTimeOnBothClocks) {
  struct Case {
    int hour;
    bool clock24, zero, designatorFirst;
    char separator;
    const char* expected;
  };
  const Case cases[] = {
      {9, true, true, false, ':', "09:05:04"},   {9, true, false, false, ':', "9:05:04"},
      {0, true, false, false, ':', "0:05:04"},   {23, true, true, false, '.', "23.05.04"},
      {0, false, false, false, ':', "12:05:04 am"}, {12, false, false, false, ':', "12:05:04 pm"},
      {13, false, true, false, ':', "01:05:04 pm"}, {9, false, false, true, ':', "am 9:05:04"},
      {23, false, false, false, ':', "11:05:04 pm"},
  };
  for (const auto& c : cases) {
    TimeFormats f;
    f.clock24 = c.clock24;
    f.hourLeadingZero = c.zero;
    f.designatorFirst = c.designatorFirst;
    f.timeSeparator = c.separator;
    EXPECT_EQ(FormatLongTime({2026, 1, 1, c.hour, 5, 4}, f), c.expected) << c.hour;
  }
}

TEST(LogTime, DefaultsAreThoseOfAnUnreadableLocale) {
  EXPECT_EQ(FormatShortDate({2026, 12, 18, 15, 0, 9}, TimeFormats{}), "12/18/26");
  EXPECT_EQ(FormatLongTime({2026, 12, 18, 15, 0, 9}, TimeFormats{}), "3:00:09 pm");
}

TEST(LogLine, HasTheDatedShapeAndEndsInCrLf) {
  EXPECT_EQ(FormatLogLine({2026, 12, 18, 8, 30, 0}, German(), "SUCCESS: Listener UP"),
            "[18.12.2026 08:30:00] [SUCCESS: Listener UP]\r\n");
}

// The words are found anywhere in the text, even inside xERRORx, and WARNING is decisive wherever
// it stands. Lower-case words leave the type at Information.
TEST(LogSeverity, WarningWinsOverErrorAndWordsAreCaseSensitive) {
  const std::pair<const char*, EventType> cases[] = {
      {"WARNING: Access denied from IP = 127.0.0.2", EventType::Warning},
      {"ERROR: something WARNING", EventType::Warning},
      {"ERROR: FATAL Cannot connect to all servers", EventType::Error},
      {"SUCCESS: Session closed from IP = 127.0.0.1", EventType::Information},
      {"TCP Quorvex V1.00 was stopped", EventType::Information},
      {"SUCCESS: an error, a warning", EventType::Information},
      {"xERRORx", EventType::Error},
  };
  for (auto [message, type] : cases) EXPECT_EQ(EventTypeFor(message), type) << message;
}

TEST(WriteLog, AppendsOneDatedLinePerMessage) {
  testing::LogCapture log;
  WriteLog("SUCCESS: first");
  WriteLog("ERROR: second");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"SUCCESS: first", "ERROR: second"}));
  std::string raw = testing::ReadFile(log.file());
  EXPECT_EQ(raw.front(), '[');
  EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");
}

TEST(WriteLog, EachLineCarriesTheSecondItWasWrittenIn) {
  testing::LogCapture log;
  // Two lines a second apart or more: the second must not reuse the first's
  // date and time.
  auto lineAt = [](const LocalTime& time, const std::string& message) {
    return FormatLogLine(time, LocaleTimeFormats(), message);
  };
  // The clock may tick between a reading and the write, so it is read on both sides and a line
  // matching either reading passes.
  LocalTime before = CurrentLocalTime();
  WriteLog("SUCCESS: first");
  LocalTime between = CurrentLocalTime();
  // Comparing for a difference, not for a greater value, also works when the second wraps from 59
  // to 0.
  ASSERT_TRUE(testing::WaitUntil([&] { return CurrentLocalTime().second != between.second; },
                                 std::chrono::seconds(3)));
  LocalTime later = CurrentLocalTime();
  WriteLog("SUCCESS: second");
  LocalTime after = CurrentLocalTime();
  std::string raw = testing::ReadFile(log.file());
  // The + 1 keeps the line feed with the first line, so both halves can be compared with complete
  // formatted lines.
  std::string first = raw.substr(0, raw.find('\n') + 1);
  std::string second = raw.substr(first.size());
  EXPECT_TRUE(first == lineAt(before, "SUCCESS: first") || first == lineAt(between, "SUCCESS: first")) << first;
  EXPECT_TRUE(second == lineAt(later, "SUCCESS: second") || second == lineAt(after, "SUCCESS: second")) << second;
}

TEST(WriteLog, KeepsALineBreakOfTheMessageAsItIs) {
  testing::LogCapture log;
  WriteLog("ERROR: one\ntwo");
  std::string raw = testing::ReadFile(log.file());
  EXPECT_NE(raw.find("] [ERROR: one\ntwo]\r\n"), std::string::npos) << raw;
}

TEST(WriteLog, CreatesTheFileAgainAfterItWasDeleted) {
  testing::LogCapture log;
  WriteLog("SUCCESS: before");
  // On POSIX, a writer still holding the deleted file open would write into a file without a name,
  // and the second message would be missing here.
  std::filesystem::remove(log.file());
  WriteLog("SUCCESS: after");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"SUCCESS: after"});
}

TEST(WriteLog, LinesOfConcurrentThreadsNeverInterleave) {
  testing::LogCapture log;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The long tail makes a torn or mixed line show up in the checks of prefix and ending below.
      for (int i = 0; i < kLines; ++i) WriteLog("SUCCESS: thread " + std::to_string(t) + std::string(300, 'x'));
    });
  for (auto& thread : threads) thread.join();
  auto messages = log.Messages();
  // 8 threads of 200 lines must give 1600 messages; a lost or split line changes the count.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& m : messages) {
    ASSERT_EQ(m.rfind("SUCCESS: thread ", 0), 0u) << m;
    ASSERT_EQ(m.substr(m.size() - 300), std::string(300, 'x')) << m;
  }
}

TEST(WriteLog, AnUnwritableDirectoryLosesTheLineAndTheCallerGoesOn) {
  testing::LogCapture log;
  testing::TempDir elsewhere;
  SetLogDirectory((elsewhere.path() / "missing" / "").string());
  WriteLog("ERROR: nowhere to go");
  // The failed write must not have created the missing directory either.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "missing"));
  SetLogDirectory(log.file().parent_path().string() + "/");
  WriteLog("SUCCESS: back again");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"SUCCESS: back again"});
}

TEST(WriteLogDeathTest, DropsMessagesBeforeTheGuardExists) {
  // This style starts the test program anew for the child instead of only forking, so nothing set
  // up by earlier tests is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  // Run in a fresh process: once created, the guard lives as long as the process.
  EXPECT_EXIT(
      {
        SetLogDirectory(dir.path().string() + "/");
        WriteLog("SUCCESS: too early");
        std::exit(std::filesystem::exists(dir.path() / "quorvex.log") ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvex
