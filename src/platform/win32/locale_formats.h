#pragma once
// How the locale's short date picture and time settings become the date and
// time formats the activity log formats with.

#include "platform/clock.h"
#include "platform/win32/windows_headers.h"

#include <string>

namespace quorvex {

/// Maps a short date picture as the locale gives it (LOCALE_SSHORTDATE:
/// d, dd, M..MMMM, y..yyyyy, g era, quoted literals) onto the pattern
/// language of log/log_time.h, with `separator` (LOCALE_SDATE) standing for
/// the pattern's "/". False (formats untouched) when the picture holds a
/// field the pattern language cannot express, such as a day name.
bool MapShortDatePicture(const std::string& picture, const std::string& separator, TimeFormats& formats);

/// The date and time formats of `locale`, each value that cannot be read
/// keeping its default.
TimeFormats ReadTimeFormats(LCID locale);

}  // namespace quorvex
