#include "platform/clock.h"

#include "platform/posix/locale_formats.h"

#include <ctime>

namespace quorvex {

LocalTime CurrentLocalTime() {
  // Converted once per second and thread: the conversion takes the C
  // library's time-zone lock, and a busy relay asks for the time twice per
  // session.
  thread_local std::time_t convertedSecond = -1;
  thread_local LocalTime converted;
  std::time_t now = std::time(nullptr);
  if (now != convertedSecond) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    converted = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    convertedSecond = now;
  }
  return converted;
}

const TimeFormats& LocaleTimeFormats() {
  static const TimeFormats formats = ReadLocaleFormats("");
  return formats;
}

}  // namespace quorvex
