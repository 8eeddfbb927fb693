#include "platform/clock.h"

#include "platform/posix/locale_formats.h"

#include <clocale>
#include <ctime>
#include <langinfo.h>
#include <locale.h>

namespace quorvex {
namespace {

TimeFormats ReadLocaleFormats() {
  TimeFormats formats;
  // LC_TIME from the environment, as the process found it at start.
  locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return formats;
  auto item = [locale](nl_item what) { return std::string(::nl_langinfo_l(what, locale)); };
  MapDateFormat(item(D_FMT), formats);
  MapTimeFormat(item(T_FMT), formats);
  if (std::string am = item(AM_STR), pm = item(PM_STR); !am.empty() && !pm.empty()) {
    formats.amDesignator = am;
    formats.pmDesignator = pm;
  }
  static const nl_item shortNames[12] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4, ABMON_5,  ABMON_6,
                                         ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  static const nl_item longNames[12] = {MON_1, MON_2, MON_3, MON_4,  MON_5,  MON_6,
                                        MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
  for (int i = 0; i < 12; ++i) {
    if (std::string name = item(shortNames[i]); !name.empty()) formats.shortMonthNames[i] = name;
    if (std::string name = item(longNames[i]); !name.empty()) formats.longMonthNames[i] = name;
  }
  ::freelocale(locale);
  return formats;
}

}  // namespace

LocalTime CurrentLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

const TimeFormats& LocaleTimeFormats() {
  static const TimeFormats formats = ReadLocaleFormats();
  return formats;
}

}  // namespace quorvex
