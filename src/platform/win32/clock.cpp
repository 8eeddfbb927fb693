/*
 * Reads the date and time formats of a Windows locale and the current local time. ReadTimeFormats
 * starts from the defaults of TimeFormats and overwrites a field only when LocaleValue gets an
 * answer, so one failed query leaves the others intact. LocaleTimeFormats keeps the user locale's
 * result for the life of the process.
 */
#include "platform/clock.h"

#include "platform/common/date_patterns.h"
#include "platform/win32/locale_formats.h"

#include <optional>

namespace quorvex {
namespace {

// A value set to nothing comes back as an empty string (length 1, the NUL alone), distinct from
// nullopt for a failed query or a value over 255 characters.
std::optional<std::string> LocaleValue(LCID locale, LCTYPE what) {
  char buffer[256];
  int length = ::GetLocaleInfoA(locale, what, buffer, sizeof buffer);
  if (length <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length - 1));  // without the terminating NUL
}

}  // namespace

TimeFormats ReadTimeFormats(LCID locale) {
  TimeFormats formats;
  auto value = [locale](LCTYPE what) { return LocaleValue(locale, what); };
  if (auto picture = value(LOCALE_SSHORTDATE)) MapShortDatePicture(*picture, value(LOCALE_SDATE).value_or("/"), formats);
  // Only the first character is kept, and an empty separator has none to take, hence the check.
  if (auto separator = value(LOCALE_STIME); separator && !separator->empty()) formats.timeSeparator = (*separator)[0];
  if (auto zero = value(LOCALE_ITLZERO)) formats.hourLeadingZero = *zero == "1";
  if (auto clock = value(LOCALE_ITIME)) formats.clock24 = *clock == "1";
  if (auto position = value(LOCALE_ITIMEMARKPOSN)) formats.designatorFirst = *position == "1";
  // Unlike the separator and month names, an empty designator is accepted and replaces the
  // default.
  if (auto am = value(LOCALE_S1159)) formats.amDesignator = *am;
  if (auto pm = value(LOCALE_S2359)) formats.pmDesignator = *pm;
  static const LCTYPE shortNames[12] = {
      LOCALE_SABBREVMONTHNAME1, LOCALE_SABBREVMONTHNAME2,  LOCALE_SABBREVMONTHNAME3,  LOCALE_SABBREVMONTHNAME4,
      LOCALE_SABBREVMONTHNAME5, LOCALE_SABBREVMONTHNAME6,  LOCALE_SABBREVMONTHNAME7,  LOCALE_SABBREVMONTHNAME8,
      LOCALE_SABBREVMONTHNAME9, LOCALE_SABBREVMONTHNAME10, LOCALE_SABBREVMONTHNAME11, LOCALE_SABBREVMONTHNAME12};
  static const LCTYPE longNames[12] = {LOCALE_SMONTHNAME1,  LOCALE_SMONTHNAME2,  LOCALE_SMONTHNAME3,
                                       LOCALE_SMONTHNAME4,  LOCALE_SMONTHNAME5,  LOCALE_SMONTHNAME6,
                                       LOCALE_SMONTHNAME7,  LOCALE_SMONTHNAME8,  LOCALE_SMONTHNAME9,
                                       LOCALE_SMONTHNAME10, LOCALE_SMONTHNAME11, LOCALE_SMONTHNAME12};
  for (int i = 0; i < 12; ++i) {
    if (auto name = value(shortNames[i]); name && !name->empty()) formats.shortMonthNames[i] = *name;
    if (auto name = value(longNames[i]); name && !name->empty()) formats.longMonthNames[i] = *name;
  }
  return formats;
}

LocalTime CurrentLocalTime() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  // Filled by position: the weekday and milliseconds are left out, and the month counts from 1.
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

const TimeFormats& LocaleTimeFormats() {
  // Initialised once, even when threads race to the first call; later changes to the user's
  // settings go unseen until a restart.
  static const TimeFormats formats = ReadTimeFormats(LOCALE_USER_DEFAULT);
  return formats;
}

}  // namespace quorvex
