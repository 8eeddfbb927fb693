// The locale formats of both platforms mapped onto the log's date pattern
// language: pure text work, so the Win32 mapping is checked here too (its
// check against the system's own formatting runs under wine).

#include "platform/common/date_patterns.h"

#include "log/log_time.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

// Letters such as d, m and y would print as parts of the date if they were not quoted.
TEST(DatePatterns, QuotedLiteralsComeOutAsTheyWent) {
  TimeFormats f;
  // A slash in a pattern prints as the date separator, so with '-' set here an unquoted slash
  // would show up as a dash.
  f.dateSeparator = '-';
  // Literals are appended, so any default pattern has to go first.
  f.shortDatePattern.clear();
  for (char c : std::string("d/m\"y'x.")) AppendPatternLiteral(f.shortDatePattern, c);
  EXPECT_EQ(FormatShortDate({2026, 3, 7, 0, 0, 0}, f), "d/m\"y'x.");
}

// A mapped pattern writes its separator as a slash and keeps the real character apart: "%d.%m.%Y"
// gives "dd/mm/yyyy" and '.'. The spaces of "%d %b %Y" stay literal, and the separator keeps its
// default '/'.
TEST(DatePatterns, MapsStrftimeDateFormats) {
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
    // Fresh for each row, so that no separator left by an earlier row can satisfy this one.
    TimeFormats f;
    ASSERT_TRUE(MapDateFormat(c.dFmt, f)) << c.dFmt;
    EXPECT_EQ(f.shortDatePattern, c.pattern) << c.dFmt;
    EXPECT_EQ(f.dateSeparator, c.separator) << c.dFmt;
  }
  TimeFormats untouched;
  // A weekday name is refused, and so is a format without fields; neither may alter the pattern
  // already there.
  EXPECT_FALSE(MapDateFormat("%A %d", untouched));
  EXPECT_FALSE(MapDateFormat("", untouched));
  EXPECT_EQ(untouched.shortDatePattern, TimeFormats{}.shortDatePattern);
}

TEST(DatePatterns, MapsStrftimeTimeFormats) {
  struct Case {
    const char* tFmt;
    // "%l:%M:%S %p" gives false for all three: a 12-hour clock, no leading zero, designator last.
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
  // The second refused format starts with %H, so a mapper that stored fields as it read them would
  // have left this true.
  EXPECT_FALSE(untouched.clock24);
}

TEST(DatePatterns, MapsWin32ShortDatePictures) {
  struct Case {
    const char* picture;
    // Given apart from the picture, and it need not occur there: "d/M/yyyy" with "." still prints
    // 7/3/2026.
    const char* separator;
    // Runs of more than four letters print like four, and a doubled quote inside quoted text
    // prints one apostrophe: 'abc''bar' gives abc'bar.
    const char* expected;  ///< 7 March 2026, as the system prints it
  };
  const Case cases[] = {
      {"M/d/yyyy", "/", "3/7/2026"},           {"MM/dd/yy", "/", "03/07/26"},
      {"dd.MM.yyyy", ".", "07.03.2026"},       {"d/M/yyyy", ".", "7/3/2026"},
      {"d-MMM-yy", "-", "7-Mar-26"},           {"dd MMMM yyyy", "/", "07 March 2026"},
      {"yyyyy.MMMMM.dd", ".", "2026.March.07"}, {"yyyy'y 'M'm 'd'd'", "/", "2026y 3m 7d"},
      {"''yy''", "/", "26"},                   {"'abc''bar' yy", "/", "abc'bar 26"},
      {"yyyy.MM.dd.", ".", "2026.03.07."},     {"dd.MM.yyyy", " / ", "07.03.2026"},
  };
  for (const Case& c : cases) {
    TimeFormats f;
    ASSERT_TRUE(MapShortDatePicture(c.picture, c.separator, f)) << c.picture;
    // Compares the printed date, not the pattern, so the quoting may change as long as the output
    // stays the same.
    EXPECT_EQ(FormatShortDate({2026, 3, 7, 0, 0, 0}, f), c.expected) << c.picture << " -> " << f.shortDatePattern;
  }
  TimeFormats untouched;
  EXPECT_FALSE(MapShortDatePicture("dddd, MMMM d, yyyy", "/", untouched));
  // Quoted letters are no fields, so this picture holds no date at all.
  EXPECT_FALSE(MapShortDatePicture("'no fields'", "/", untouched));
  EXPECT_EQ(untouched.shortDatePattern, TimeFormats{}.shortDatePattern);
  EXPECT_EQ(untouched.dateSeparator, '/');
}

}  // namespace
}  // namespace quorvex
