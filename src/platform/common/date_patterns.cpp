#include "platform/common/date_patterns.h"

#include <algorithm>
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

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void AppendPatternLiteral(std::string& pattern, char c) {
  if (c == '"') {
    pattern += "'\"'";
  } else if (IsLetter(c) || c == '/' || c == '\'') {
    pattern += '"';
    pattern += c;
    pattern += '"';
  } else {
    pattern += c;
  }
}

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

}  // namespace quorvex
