#pragma once
// The C library's date and time formats of a locale, read through
// nl_langinfo and mapped onto the pattern language of platform/clock.h.

#include "platform/clock.h"

#include <locale.h>
#include <string>

namespace quorvex {

/// The date and time formats of a locale by its name ("" for the one the
/// environment gives LC_TIME); the C locale's where that locale is not
/// installed, and the defaults where not even those can be read.
TimeFormats ReadLocaleFormats(const std::string& name);

}  // namespace quorvex
