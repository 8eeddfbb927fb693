#include "platform/posix/locale_formats.h"

#include "log/log_time.h"

#include <cctype>
#include <cstring>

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

}  // namespace

bool MapDateFormat(const std::string& dFmt, TimeFormats& formats) {
  std::string format = Expand(dFmt);
  std::string pattern;
  char separator = 0;
  bool anyField = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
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

bool MapTimeFormat(const std::string& tFmt, TimeFormats& formats) {
  std::string format = Expand(tFmt);
  bool haveHour = false, haveMinute = false, clock24 = false, zero = false;
  bool designatorFirst = false;
  char separator = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      if (haveHour && !haveMinute && separator == 0 && c != ' ') separator = c;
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

}  // namespace quorvex
