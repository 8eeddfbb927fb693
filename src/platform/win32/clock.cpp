#include "platform/clock.h"

#include "log/log_time.h"

#include "platform/win32/locale_formats.h"

#include <algorithm>
#include <optional>

namespace quorvex {
namespace {

std::optional<std::string> LocaleValue(LCID locale, LCTYPE what) {
  char buffer[256];
  int length = ::GetLocaleInfoA(locale, what, buffer, sizeof buffer);
  if (length <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length - 1));  // without the terminating NUL
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool MapShortDatePicture(const std::string& picture, const std::string& separator, TimeFormats& formats) {
  // Only a one-character separator can stand behind the pattern's "/"; a
  // longer one is kept as the literal text it is.
  const char mark = separator.size() == 1 && !IsLetter(separator[0]) ? separator[0] : '\0';
  std::string pattern;
  bool anyField = false;
  for (std::size_t i = 0; i < picture.size();) {
    char c = picture[i];
    if (c == '\'') {
      // Quoted text up to the next lone quote; inside it two quotes in a row
      // stand for one, while a quote closed at once is empty text.
      std::size_t j = i + 1;
      for (; j < picture.size(); ++j) {
        if (picture[j] != '\'') {
          AppendPatternLiteral(pattern, picture[j]);
        } else if (j > i + 1 && j + 1 < picture.size() && picture[j + 1] == '\'') {
          AppendPatternLiteral(pattern, '\'');
          ++j;
        } else {
          break;
        }
      }
      i = j + 1;
      continue;
    }
    std::size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    switch (c) {
      case 'd':
        if (run > 2) return false;  // day names have no place in the pattern language
        pattern.append(run, 'd');
        anyField = true;
        break;
      case 'M':
        pattern.append(std::min<std::size_t>(run, 4), 'm');
        anyField = true;
        break;
      case 'y':
        pattern += run <= 2 ? "yy" : "yyyy";
        anyField = true;
        break;
      case 'g':
        break;  // the era is left out: no calendar of ours has one
      default:
        for (std::size_t k = 0; k < run; ++k) {
          if (c == mark) pattern += '/';
          else AppendPatternLiteral(pattern, c);
        }
        break;
    }
    i += run;
  }
  if (!anyField) return false;
  formats.shortDatePattern = pattern;
  if (mark != '\0') formats.dateSeparator = mark;
  return true;
}

TimeFormats ReadTimeFormats(LCID locale) {
  TimeFormats formats;
  auto value = [locale](LCTYPE what) { return LocaleValue(locale, what); };
  if (auto picture = value(LOCALE_SSHORTDATE)) MapShortDatePicture(*picture, value(LOCALE_SDATE).value_or("/"), formats);
  if (auto separator = value(LOCALE_STIME); separator && !separator->empty()) formats.timeSeparator = (*separator)[0];
  if (auto zero = value(LOCALE_ITLZERO)) formats.hourLeadingZero = *zero == "1";
  if (auto clock = value(LOCALE_ITIME)) formats.clock24 = *clock == "1";
  if (auto position = value(LOCALE_ITIMEMARKPOSN)) formats.designatorFirst = *position == "1";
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
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

const TimeFormats& LocaleTimeFormats() {
  static const TimeFormats formats = ReadTimeFormats(LOCALE_USER_DEFAULT);
  return formats;
}

}  // namespace quorvex
