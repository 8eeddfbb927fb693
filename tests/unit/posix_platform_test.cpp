#include "platform/posix/ini_file.h"
#include "platform/posix/locale_formats.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    auto value = FindIniValue(c.text, "Redirection", "Inport");
    EXPECT_EQ(value.value_or("(absent)"), c.expected ? c.expected : "(absent)") << c.text;
  }
}

TEST(IniText, ToleratesNulBytesAndMissingLineEnds) {
  const char raw[] = "[Redirection]\nKnownhosts=127.0.0.1\0junk\nInport=5";
  std::string text(raw, sizeof raw - 1);
  EXPECT_EQ(FindIniValue(text, "Redirection", "Inport").value_or("absent"), "5");
  EXPECT_EQ(FindIniValue(text, "Redirection", "Knownhosts").value_or("absent").size(), 14u);
}

TEST(LocaleFormats, MapsDateFormatsOntoPatterns) {
  struct Case {
    const char* dFmt;
    const char* pattern;
    char separator;
  };
  const Case cases[] = {
      {"%m/%d/%y", "mm/dd/yy", '/'},    {"%d.%m.%Y", "dd/mm/yyyy", '.'}, {"%Y-%m-%d", "yyyy/mm/dd", '-'},
      {"%D", "mm/dd/yy", '/'},          {"%F", "yyyy/mm/dd", '-'},       {"%e/%-m/%y", "d/m/yy", '/'},
      {"%d %b %Y", "dd mmm yyyy", '/'}, {"%Y年%m月%d日", "yyyy年mm月dd日", '/'},
  };
  for (const auto& c : cases) {
    TimeFormats f;
    ASSERT_TRUE(MapDateFormat(c.dFmt, f)) << c.dFmt;
    EXPECT_EQ(f.shortDatePattern, c.pattern) << c.dFmt;
    EXPECT_EQ(f.dateSeparator, c.separator) << c.dFmt;
  }
  TimeFormats untouched;
  EXPECT_FALSE(MapDateFormat("%A %d", untouched));
  EXPECT_FALSE(MapDateFormat("", untouched));
  EXPECT_EQ(untouched.shortDatePattern, TimeFormats{}.shortDatePattern);
}

TEST(LocaleFormats, MapsTimeFormatsOntoClockSettings) {
  struct Case {
    const char* tFmt;
    bool clock24, zero, designatorFirst;
    char separator;
  };
  const Case cases[] = {
      {"%H:%M:%S", true, true, false, ':'},    {"%T", true, true, false, ':'},
      {"%k.%M.%S", true, false, false, '.'},   {"%I:%M:%S %p", false, true, false, ':'},
      {"%r", false, true, false, ':'},         {"%l:%M:%S %p", false, false, false, ':'},
      {"%p %I:%M:%S", false, true, true, ':'}, {"%-H:%M:%S", true, false, false, ':'},
  };
  for (const auto& c : cases) {
    TimeFormats f;
    ASSERT_TRUE(MapTimeFormat(c.tFmt, f)) << c.tFmt;
    EXPECT_EQ(f.clock24, c.clock24) << c.tFmt;
    EXPECT_EQ(f.hourLeadingZero, c.zero) << c.tFmt;
    EXPECT_EQ(f.designatorFirst, c.designatorFirst) << c.tFmt;
    EXPECT_EQ(f.timeSeparator, c.separator) << c.tFmt;
  }
  TimeFormats untouched;
  EXPECT_FALSE(MapTimeFormat("%M:%S", untouched));
  EXPECT_FALSE(MapTimeFormat("%H:%M:%S %Z", untouched));
  EXPECT_FALSE(untouched.clock24);
}

}  // namespace
}  // namespace quorvex
