#include "platform/posix/locale_formats.h"

#include "platform/common/date_patterns.h"

#include <cstdlib>
#include <cwchar>
#include <langinfo.h>

namespace quorvex {
namespace {

/// The locale name LC_TIME takes from the environment, by the usual
/// precedence; its LC_CTYPE part tells the encoding of the time strings,
/// whatever LC_CTYPE itself is set to.
std::string EnvironmentTimeLocale() {
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"})
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
  return "C";
}

}  // namespace

TimeFormats ReadLocaleFormats(const std::string& name) {
  TimeFormats formats;
  const std::string timeLocale = name.empty() ? EnvironmentTimeLocale() : name;
  locale_t locale = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, timeLocale.c_str(), static_cast<locale_t>(0));
  // A locale that is not installed leaves a program in the C locale, as
  // setlocale does: its formats, not a third set of our own.
  if (locale == static_cast<locale_t>(0))
    locale = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return formats;
  auto item = [locale](nl_item what) { return std::string(::nl_langinfo_l(what, locale)); };
  const CharLength length = [locale](std::string_view text) -> std::size_t {
    // mbrlen reads the calling thread's locale; it is set only around the call.
    locale_t previous = ::uselocale(locale);
    std::mbstate_t state{};
    std::size_t bytes = std::mbrlen(text.data(), text.size(), &state);
    ::uselocale(previous);
    if (bytes == static_cast<std::size_t>(-1) || bytes == static_cast<std::size_t>(-2)) return 0;
    return bytes == 0 ? 1 : bytes;  // 0 stands for a NUL byte, one byte long
  };
  MapDateFormat(item(D_FMT), formats, length);
  MapTimeFormat(item(T_FMT), formats, length);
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

}  // namespace quorvex
