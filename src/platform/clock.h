#pragma once
// The local clock and the locale's date and time formats, as the platform
// gives them. The log formats the time with them (log/log_time.h).
//
// Short date patterns: d/dd day, m/mm month, mmm/mmmm month name, yy/yyyy
// year (letters in any case), "/" the locale's date separator, text in
// single or double quotes literal, anything else copied as it stands.

#include <array>
#include <string>

namespace quorvex {

struct LocalTime {
  int year = 0;
  int month = 1;   ///< 1..12
  int day = 1;     ///< 1..31
  int hour = 0;    ///< 0..23
  int minute = 0;
  int second = 0;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

/// The locale's short date and long time formats, the date in the pattern
/// language above; every field starts at the default used when the locale
/// value cannot be read.
struct TimeFormats {
  std::string shortDatePattern = "m/d/yy";
  char dateSeparator = '/';
  char timeSeparator = ':';
  bool hourLeadingZero = false;
  bool clock24 = false;
  bool designatorFirst = false;
  std::string amDesignator = "am";
  std::string pmDesignator = "pm";
  std::array<std::string, 12> shortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> longMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
};

LocalTime CurrentLocalTime();

/// The formats read from the locale when the process started (read once,
/// on first use).
const TimeFormats& LocaleTimeFormats();

}  // namespace quorvex
