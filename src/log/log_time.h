#pragma once
// Date and time as the log line shows them, in the locale's short date and
// long time formats (the pattern language is described in platform/clock.h).

#include "platform/clock.h"

#include <string>

namespace quorvex {

std::string FormatShortDate(const LocalTime& time, const TimeFormats& formats);

/// Hour, two-digit minutes and seconds joined by the time separator, with
/// the AM/PM designator on a 12-hour clock.
std::string FormatLongTime(const LocalTime& time, const TimeFormats& formats);

}  // namespace quorvex
