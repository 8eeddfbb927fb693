#pragma once
// Maps the C library's strftime formats of a locale onto the date and time
// patterns the activity log formats with.

#include "platform/clock.h"

#include <cstddef>
#include <functional>
#include <locale.h>
#include <string>
#include <string_view>

namespace quorvex {

/// Bytes of the character `text` starts with in the formats' encoding; 0
/// when the bytes do not form a character.
using CharLength = std::function<std::size_t(std::string_view text)>;

/// Every byte a character of its own: formats known to be plain bytes.
std::size_t SingleByteLength(std::string_view text);

/// Fills the date pattern and separator from a D_FMT value; false (formats
/// untouched) when it holds a field the pattern language cannot express or
/// bytes that are no character. Only a one-byte character can be the
/// separator; longer ones stay literal text, whole.
bool MapDateFormat(const std::string& dFmt, TimeFormats& formats, const CharLength& length = SingleByteLength);

/// Fills the clock, leading-zero, separator and designator-position fields
/// from a T_FMT value; false (formats untouched) when it cannot be mapped.
/// A separator longer than one byte cannot stand in the one-byte field, so
/// the default separator is kept.
bool MapTimeFormat(const std::string& tFmt, TimeFormats& formats, const CharLength& length = SingleByteLength);

/// The date and time formats of a locale by its name ("" for the one the
/// environment gives LC_TIME); the defaults where it cannot be read.
TimeFormats ReadLocaleFormats(const std::string& name);

}  // namespace quorvex
