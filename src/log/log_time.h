#pragma once
// Date and time as the log line shows them, in the locale's short date and
// long time formats.
//
// Short date patterns: d/dd day, m/mm month, mmm/mmmm month name, yy/yyyy
// year (letters in any case), "/" the locale's date separator, text in
// single or double quotes literal, anything else copied as it stands.

#include "platform/clock.h"

#include <string>

namespace quorvex {

std::string FormatShortDate(const LocalTime& time, const TimeFormats& formats);

/// Appends one character to a short date pattern as literal text: letters,
/// the separator mark and quotes are quoted, anything else stands as it is.
void AppendPatternLiteral(std::string& pattern, char c);

/// Hour, two-digit minutes and seconds joined by the time separator, with
/// the AM/PM designator on a 12-hour clock.
std::string FormatLongTime(const LocalTime& time, const TimeFormats& formats);

}  // namespace quorvex
