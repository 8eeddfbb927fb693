#pragma once
// Our own reader of the INI format, for platforms without one.

#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

/// The value of `key` in `section` of INI text: a "[section]" header line,
/// then key=value lines. Section and key names match in any case, blanks
/// around keys and values are trimmed, lines starting with ';' are comments,
/// lines end in LF, CR LF or CR, a leading UTF-8 byte order mark is
/// skipped, and the first occurrence of a key wins.
/// Nothing when the section or the key is absent.
std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key);

/// Whether INI text has a header line of `section`. Any CR or LF ends a
/// line here and a leading UTF-8 byte order mark is skipped, so that the
/// answer holds however the file's lines end.
bool HasIniSection(std::string_view text, std::string_view section);

}  // namespace quorvex
