#include "platform/posix/locale_formats.h"

#include "log/log_time.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <langinfo.h>

namespace quorvex {
namespace {

/// Expands the composite conversions into their parts.
std::string Expand(const std::string& format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    char c = format[++i];
    if (c == 'D') out += "%m/%d/%y";
    else if (c == 'F') out += "%Y-%m-%d";
    else if (c == 'T') out += "%H:%M:%S";
    else if (c == 'r') out += "%I:%M:%S %p";
    else {
      out += '%';
      out += c;
    }
  }
  return out;
}

/// Skips glibc's padding flags (%-d, %_d, %0d, %Ed, %Od) and returns the
/// conversion letter, or 0 at the end of the text; `noPad` tells whether the
/// flag asked for no leading zero.
char Conversion(const std::string& format, std::size_t& i, bool& noPad) {
  noPad = false;
  while (i < format.size() && std::strchr("-_0^#EO", format[i]) != nullptr) {
    if (format[i] == '-' || format[i] == '_') noPad = true;
    ++i;
  }
  return i < format.size() ? format[i] : 0;
}

/// The locale name LC_TIME takes from the environment, by the usual
/// precedence; its LC_CTYPE part tells the encoding of the time strings,
/// whatever LC_CTYPE itself is set to.
std::string EnvironmentTimeLocale() {
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"})
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
  return "C";
}

}  // namespace

std::size_t SingleByteLength(std::string_view text) { return text.empty() ? 0 : 1; }

bool MapDateFormat(const std::string& dFmt, TimeFormats& formats, const CharLength& length) {
  std::string format = Expand(dFmt);
  std::string pattern;
  char separator = 0;
  bool anyField = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      std::size_t bytes = length(std::string_view(format).substr(i));
      if (bytes == 0) return false;
      if (bytes > 1) {
        // A character of several bytes stays whole; where one of its bytes
        // is ASCII (as in some East Asian encodings) it is quoted, so that
        // the byte is never read as a pattern letter.
        std::string_view character = std::string_view(format).substr(i, bytes);
        bool ascii = false;
        for (char b : character) ascii |= static_cast<unsigned char>(b) < 0x80;
        if (ascii && character.find_first_of("\"'") != std::string_view::npos) return false;
        if (ascii) pattern += '"';
        pattern += character;
        if (ascii) pattern += '"';
        i += bytes - 1;
        continue;
      }
      if (separator == 0 && anyField && !std::isalnum(static_cast<unsigned char>(c)) &&
          static_cast<unsigned char>(c) < 0x80 && c != ' ')
        separator = c;
      if (c == separator) pattern += '/';
      else AppendPatternLiteral(pattern, c);
      continue;
    }
    ++i;
    bool noPad;
    switch (Conversion(format, i, noPad)) {
      case 'd': pattern += noPad ? "d" : "dd"; break;
      case 'e': pattern += "d"; break;
      case 'm': pattern += noPad ? "m" : "mm"; break;
      case 'y': pattern += "yy"; break;
      case 'Y': pattern += "yyyy"; break;
      case 'b':
      case 'h': pattern += "mmm"; break;
      case 'B': pattern += "mmmm"; break;
      case '%': pattern += '%'; continue;
      default: return false;
    }
    anyField = true;
  }
  if (!anyField) return false;
  formats.shortDatePattern = pattern;
  if (separator != 0) formats.dateSeparator = separator;
  return true;
}

bool MapTimeFormat(const std::string& tFmt, TimeFormats& formats, const CharLength& length) {
  std::string format = Expand(tFmt);
  bool haveHour = false, haveMinute = false, clock24 = false, zero = false;
  bool designatorFirst = false, separatorFound = false;
  char separator = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      std::size_t bytes = length(std::string_view(format).substr(i));
      if (bytes == 0) return false;
      if (haveHour && !haveMinute && !separatorFound && c != ' ') {
        separatorFound = true;
        if (bytes == 1) separator = c;
      }
      i += bytes - 1;
      continue;
    }
    ++i;
    bool noPad;
    switch (Conversion(format, i, noPad)) {
      case 'H': haveHour = true, clock24 = true, zero = !noPad; break;
      case 'k': haveHour = true, clock24 = true, zero = false; break;
      case 'I': haveHour = true, clock24 = false, zero = !noPad; break;
      case 'l': haveHour = true, clock24 = false, zero = false; break;
      case 'M': haveMinute = true; break;
      case 'S': break;
      case 'p':
      case 'P':
        designatorFirst = !haveHour;
        break;
      default: return false;
    }
  }
  if (!haveHour || !haveMinute) return false;
  formats.clock24 = clock24;
  formats.hourLeadingZero = zero;
  formats.designatorFirst = designatorFirst;
  if (separator != 0) formats.timeSeparator = separator;
  return true;
}

TimeFormats ReadLocaleFormats(const std::string& name) {
  TimeFormats formats;
  const std::string timeLocale = name.empty() ? EnvironmentTimeLocale() : name;
  locale_t locale = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, timeLocale.c_str(), static_cast<locale_t>(0));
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
