#pragma once
// How the locale formats of either platform become the date and time
// pattern language the activity log formats with (see platform/clock.h).
// Pure text work: built and tested on every system.

#include "platform/clock.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quorvex {

/// Appends one character to a short date pattern as literal text: letters,
/// the separator mark and quotes are quoted, anything else stands as it is.
void AppendPatternLiteral(std::string& pattern, char c);

/// Bytes of the character `text` starts with in the formats' encoding; 0
/// when the bytes do not form a character.
using CharLength = std::function<std::size_t(std::string_view text)>;

/// Every byte a character of its own: formats known to be plain bytes.
std::size_t SingleByteLength(std::string_view text);

/// Fills the date pattern and separator from a strftime D_FMT value; false
/// (formats untouched) when it holds a field the pattern language cannot
/// express or bytes that are no character. Only a one-byte character can be
/// the separator; longer ones stay literal text, whole.
bool MapDateFormat(const std::string& dFmt, TimeFormats& formats, const CharLength& length = SingleByteLength);

/// Fills the clock, leading-zero, separator and designator-position fields
/// from a strftime T_FMT value; false (formats untouched) when it cannot be
/// mapped. A separator longer than one byte cannot stand in the one-byte
/// field, so the default separator is kept.
bool MapTimeFormat(const std::string& tFmt, TimeFormats& formats, const CharLength& length = SingleByteLength);

/// Maps a Win32 short date picture (LOCALE_SSHORTDATE: d, dd, M..MMMM,
/// y..yyyyy, g era, quoted literals) onto the pattern language, with
/// `separator` (LOCALE_SDATE) standing for the pattern's "/". False
/// (formats untouched) when the picture holds a field the pattern language
/// cannot express, such as a day name.
bool MapShortDatePicture(const std::string& picture, const std::string& separator, TimeFormats& formats);

}  // namespace quorvex
