#pragma once
// Maps the C library's strftime formats of a locale onto the date and time
// patterns the activity log formats with.

#include "platform/clock.h"

#include <string>

namespace quorvex {

/// Fills the date pattern and separator from a D_FMT value; false (formats
/// untouched) when it holds a field the pattern language cannot express.
bool MapDateFormat(const std::string& dFmt, TimeFormats& formats);

/// Fills the clock, leading-zero, separator and designator-position fields
/// from a T_FMT value; false (formats untouched) when it cannot be mapped.
bool MapTimeFormat(const std::string& tFmt, TimeFormats& formats);

}  // namespace quorvex
