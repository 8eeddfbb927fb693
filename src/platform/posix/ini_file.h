#pragma once
// Our own reader of the INI format, for platforms without one. It reads
// what the Windows reader reads from the same file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// The text of an INI file's bytes: a file that starts with the UTF-16LE
/// or the UTF-16BE byte order mark is converted to UTF-8 (an unpaired
/// surrogate becomes '?'), so that its characters read as the same file
/// saved as UTF-8; any other file is its own text.
std::string IniTextFromFile(std::string_view bytes);

/// The value of `key` in `section` of INI text: a "[section]" header line,
/// then key=value lines. Section and key names match in any case, blanks
/// around keys and values are trimmed, one pair of matching double or
/// single quotes around a value is removed, lines starting with ';' are
/// comments, lines end in LF, CR LF or CR, a leading UTF-8 byte order mark
/// is skipped, the first occurrence of a key wins, and only the first
/// section of a name is read (a later one of the same name is passed over).
/// Nothing when the section or the key is absent.
std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key);

/// The keys of the key=value lines in `section` (its first header of that
/// name) of INI text, in the order they stand, each as often as it stands.
std::vector<std::string> FindIniKeys(std::string_view text, std::string_view section);

/// Whether INI text has a header line of `section`. Any CR or LF ends a
/// line here and a leading UTF-8 byte order mark is skipped, so that the
/// answer holds however the file's lines end.
bool HasIniSection(std::string_view text, std::string_view section);

/// The names of INI text's section header lines, in the order they stand,
/// each as often as it stands.
std::vector<std::string> FindIniSections(std::string_view text);

}  // namespace quorvex
