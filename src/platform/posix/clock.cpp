#include "platform/clock.h"

#include "platform/posix/locale_formats.h"

#include <ctime>

namespace quorvex {

LocalTime CurrentLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

const TimeFormats& LocaleTimeFormats() {
  static const TimeFormats formats = ReadLocaleFormats("");
  return formats;
}

}  // namespace quorvex
