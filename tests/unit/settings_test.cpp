#include "service/settings.h"

#include "platform/ini_reader.h"
#include "support/test_log.h"

#include <fstream>
#include <gtest/gtest.h>

namespace quorvex {
namespace {

TEST(SettingInteger, ConvertsDecimalAndHexadecimal) {
  // Hexadecimal may fill all 32 bits and is then taken as two's complement, so $FFFFFFFF gives -1,
  // while decimal must stay within the signed range. The limit is on the value, not the digit
  // count: $000000001 has nine digits and gives 1.
  const std::pair<const char*, std::int32_t> good[] = {
      {"8080", 8080},       {"+8080", 8080},      {"-1", -1},          {"  42", 42},
      {"0008080", 8080},    {"0x1F90", 8080},     {"0X1f90", 8080},    {"x1F90", 8080},
      {"X1f90", 8080},      {"$1F90", 8080},      {"$FFFFFFFF", -1},   {"0xffffffff", -1},
      {"$80000000", INT32_MIN}, {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
      {"$000000001", 1},    {"0", 0},             {"-0", 0},
  };
  for (auto [text, value] : good) {
    auto parsed = ParseSettingInteger(text);
    ASSERT_TRUE(parsed) << '"' << text << '"';
    EXPECT_EQ(*parsed, value) << '"' << text << '"';
  }
  // Leading spaces pass above, but a leading tab or a trailing space fails. A sign goes with
  // decimal only, and a hexadecimal prefix needs a digit after it.
  for (const char* bad : {"", " ", "+", "-", "8080x", "+$1F90", "-0x10", "$", "0x", "x", "2147483648",
                          "-2147483649", "$100000000", "8080 ", "\t8080", "80 80", "1e3", "0x1G",
                          "99999999999999999999"})
    EXPECT_FALSE(ParseSettingInteger(bad)) << '"' << bad << '"';
}

class SettingsFile : public ::testing::Test {
protected:
  RelaySettings Read(const std::string& content) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. Binary mode keeps line ends and UTF-16 bytes as given.
    std::ofstream(path(), std::ios::binary) << content;
    return ReadRelaySettings(path().string());
  }
  std::filesystem::path path() const { return dir_.path() / "quorvex.ini"; }
  testing::TempDir dir_;
};

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
  RelaySettings s = ReadRelaySettings((dir_.path() / "absent.ini").string());
  EXPECT_EQ(s.Inport, 8080);
  EXPECT_EQ(s.Outport, 1801);
  EXPECT_EQ(s.Knownhosts, "127.0.0.1");
  EXPECT_EQ(s.MaxSessions, 1);
  EXPECT_FALSE(s.Remotehost.empty());
  EXPECT_FALSE(s.Remotehost.find_first_not_of("0123456789.") == std::string::npos)
      << "the default remote must be a name, not an address";
}

TEST_F(SettingsFile, ReadsAllFiveKeys) {
  RelaySettings s = Read(
      "[Redirection]\r\nInport=9001\r\nOutport=$10000\r\nRemotehost=127.0.0.20,127.0.0.21\r\n"
      "Knownhosts=127.0.0.1,127.0.0.5\r\nMaxSessions=4\r\n");
  EXPECT_EQ(s.Inport, 9001);
  EXPECT_EQ(s.Outport, 65536);
  EXPECT_EQ(s.Remotehost, "127.0.0.20,127.0.0.21");
  EXPECT_EQ(s.Knownhosts, "127.0.0.1,127.0.0.5");
  EXPECT_EQ(s.MaxSessions, 4);
}

TEST_F(SettingsFile, EmptyTextIsKeptButEmptyNumbersTakeTheirDefault) {
  // 2147483648 is one past INT32_MAX, so it counts as no number and gives the default 1 instead of
  // being clamped.
  RelaySettings s = Read("[Redirection]\nRemotehost=\nKnownhosts=\nInport=\nMaxSessions=2147483648\n");
  EXPECT_EQ(s.Remotehost, "");
  EXPECT_EQ(s.Knownhosts, "");
  EXPECT_EQ(s.Inport, 8080);
  EXPECT_EQ(s.MaxSessions, 1);
}

TEST_F(SettingsFile, TextIsCutAt2047Characters) {
  RelaySettings s = Read("[Redirection]\nKnownhosts=" + std::string(100000, '7') + "\n");
  EXPECT_EQ(s.Knownhosts, std::string(MaxSettingText, '7'));
}

TEST_F(SettingsFile, TheClientKeysAreReadBesideTheFiveAndAbsentOnesChangeNothing) {
  RelaySettings s = Read("[Redirection]\nKnownnets=10.0.0.0/8 ::1\nListenIPv6=1\nIdleSeconds=$3C\n");
  EXPECT_EQ(s.Knownnets, "10.0.0.0/8 ::1");
  EXPECT_EQ(s.ListenIPv6, 1);
  EXPECT_EQ(s.IdleSeconds, 60);
  RelaySettings absent = Read("[Redirection]\nInport=9001\nListenIPv6=yes\nIdleSeconds=\n");
  EXPECT_EQ(absent.Knownnets, "");
  EXPECT_EQ(absent.ListenIPv6, 0);
  EXPECT_EQ(absent.IdleSeconds, 0);
}

TEST_F(SettingsFile, OtherSectionsAreNotRead) {
  RelaySettings s = Read("[Other]\nInport=1\n[Redirection]\nOutport=2\n[More]\nMaxSessions=3\n");
  EXPECT_EQ(s.Inport, 8080);
  EXPECT_EQ(s.Outport, 2);
  EXPECT_EQ(s.MaxSessions, 1);
}

}  // namespace
}  // namespace quorvex

namespace quorvex {
namespace {

/// One file, one meaning: each row is read by the platform's own reader,
/// so on Windows the row pins what the system's reader does and on POSIX
/// that ours does the same.
TEST_F(SettingsFile, QuotesUtf16FilesAndRepeatedSectionsReadAsTheSystemsReaderReadsThem) {
  auto utf16le = [](const std::string& text) {
    std::string bytes = "\xFF\xFE";
    for (char c : text) bytes += {c, '\0'};
    return bytes;
  };
  auto utf16be = [](const std::string& text) {
    std::string bytes = "\xFE\xFF";
    for (char c : text) bytes += {'\0', c};
    return bytes;
  };
  const std::string repeated = "[Redirection]\r\nOutport=1\r\nInport=18084\r\n[Other]\r\nInport=3\r\n"
                               "[REDIRECTION]\r\nInport=2\r\nMaxSessions=5\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"[Redirection]\r\nInport=\"18080\"\r\n", "18080"},
      {"[Redirection]\r\nInport='18080'\r\n", "18080"},
      {"[Redirection]\r\nInport = \" 1 \" \r\n", " 1 "},
      {"[Redirection]\r\nInport=\"\"\r\n", ""},
      {"[Redirection]\r\nInport=\"\r\n", "\""},
      {"[Redirection]\r\nInport=\"1'\r\n", "\"1'"},
      {"[Redirection]\r\nInport=\"1\"2\"\r\n", "1\"2"},
      {"[Redirection]\r\nInport=1\"\r\n", "1\""},
      {utf16le("[Redirection]\r\nInport=18081\r\n"), "18081"},
      {utf16le("; comment\r\n[redirection]\r\nOutport=1\r\nInport=\"18082\"\r\n"), "18082"},
      {utf16be("[Redirection]\r\nInport=18083\r\n"), "18083"},
      {utf16be("; comment\r\n[redirection]\r\nOutport=1\r\nInport='18085'\r\n"), "18085"},
      // Only the first section of a name is read; a later one, in any case, is not merged into it.
      {repeated, "18084"},
      {"[Redirection]\r\nOutport=1\r\n[redirection]\r\nInport=2\r\n", "(absent)"},
      {utf16be("[Redirection]\r\nOutport=1\r\n[Redirection]\r\nInport=2\r\n"), "(absent)"},
  };
  for (const auto& [content, value] : cases) {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(ReadIniText(path().string(), "Redirection", "Inport", "(absent)", MaxSettingText + 1), value)
        << content;
  }
  EXPECT_EQ(Read("[Redirection]\r\nInport=\"18080\"\r\n").Inport, 18080);
  EXPECT_EQ(Read(utf16le("[Redirection]\r\nMaxSessions=7\r\n")).MaxSessions, 7);
  EXPECT_EQ(Read(utf16be("[Redirection]\r\nMaxSessions=6\r\n")).MaxSessions, 6);
  const RelaySettings first = Read(repeated);
  EXPECT_EQ(first.Inport, 18084);
  EXPECT_EQ(first.MaxSessions, 1);
  EXPECT_EQ(ReadIniKeys(path().string(), "Redirection"), (std::vector<std::string>{"Outport", "Inport"}));
}

}  // namespace
}  // namespace quorvex
