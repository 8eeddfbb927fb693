/*
 * Builds the date and time text from a clock reading and the locale's formats. The date is made by
 * walking a pattern from left to right, the time from a fixed order of fields steered by flags.
 * Both work only on their arguments and keep no state.
 */
#include "log/log_time.h"

#include <cctype>

namespace quorvex {
namespace {

std::string TwoDigits(int value) {
  std::string s = std::to_string(value);
  return s.size() < 2 ? "0" + s : s;
}

// A month outside 1..12 gives the first name instead of an index past the array.
int MonthIndex(int month) { return month >= 1 && month <= 12 ? month - 1 : 0; }

}  // namespace

std::string FormatShortDate(const LocalTime& time, const TimeFormats& formats) {
  const std::string& pattern = formats.shortDatePattern;
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '\'' || c == '"') {
      std::size_t close = pattern.find(c, i + 1);
      // An unclosed quote takes the rest of the pattern as literal text, and the loop then ends.
      if (close == std::string::npos) close = pattern.size();
      out.append(pattern, i + 1, close - i - 1);
      i = close + 1;
      continue;
    }
    if (c == '/') {
      out += formats.dateSeparator;
      ++i;
      continue;
    }
    if (lower != 'd' && lower != 'm' && lower != 'y') {
      out += c;
      ++i;
      continue;
    }
    // The length of a run of one letter, in either case, selects the form: for day 5, "d" gives 5
    // and "dd" gives 05.
    std::size_t run = 1;
    while (i + run < pattern.size() &&
           std::tolower(static_cast<unsigned char>(pattern[i + run])) == lower)
      ++run;
    i += run;
    if (lower == 'd') {
      out += run == 1 ? std::to_string(time.day) : TwoDigits(time.day);
    } else if (lower == 'm') {
      if (run == 1) out += std::to_string(time.month);
      else if (run == 2) out += TwoDigits(time.month);
      else if (run == 3) out += formats.shortMonthNames[MonthIndex(time.month)];
      else out += formats.longMonthNames[MonthIndex(time.month)];
    } else {
      out += run <= 2 ? TwoDigits(time.year % 100) : std::to_string(time.year);
    }
  }
  return out;
}

std::string FormatLongTime(const LocalTime& time, const TimeFormats& formats) {
  int hour = time.hour;
  if (!formats.clock24) {
    // Hours 0 and 12 both leave 0 here and are shown as 12; 13 becomes 1.
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  std::string out = formats.hourLeadingZero ? TwoDigits(hour) : std::to_string(hour);
  out += formats.timeSeparator;
  out += TwoDigits(time.minute);
  out += formats.timeSeparator;
  out += TwoDigits(time.second);
  if (!formats.clock24) {
    // Tests the original hour, because the reduced one no longer tells morning from afternoon.
    const std::string& designator = time.hour < 12 ? formats.amDesignator : formats.pmDesignator;
    out = formats.designatorFirst ? designator + " " + out : out + " " + designator;
  }
  return out;
}

}  // namespace quorvex
