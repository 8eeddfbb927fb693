#pragma once
// The date and time formats of a Win32 locale, read through GetLocaleInfoA.

#include "platform/clock.h"
#include "platform/win32/windows_headers.h"

#include <string>

namespace quorvex {

/// The date and time formats of `locale`, each value that cannot be read
/// keeping its default.
TimeFormats ReadTimeFormats(LCID locale);

}  // namespace quorvex
