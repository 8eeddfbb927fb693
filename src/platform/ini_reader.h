#pragma once

#include <string>
#include <vector>

namespace quorvex {

/// Reads one key of an INI file as text, at most `capacity - 1` characters.
/// `defaultText` is returned when the file, the section or the key is absent;
/// a key present with an empty value gives empty text.
std::string ReadIniText(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& defaultText, std::size_t capacity);

}  // namespace quorvex

namespace quorvex {

/// The names of the keys in `section` of an INI file, in the order the
/// reader finds them; none when the file or the section is absent.
std::vector<std::string> ReadIniKeys(const std::string& path, const std::string& section);

/// The names of the sections of an INI file, in the order the reader finds
/// them (a name that stands twice may be listed twice); none when the file
/// is absent or cannot be read.
std::vector<std::string> ReadIniSectionNames(const std::string& path);

/// Whether the reader reads only the start of the file at `path`, which is
/// larger than the most it reads of a settings file.
bool IniFileCut(const std::string& path);

/// How far an INI file gets towards holding a section: what a settings
/// check needs to say why a key took its default.
enum class IniSectionState { FileMissing, FileIsDirectory, FileUnreadable, SectionMissing, SectionPresent };

/// Whether the file at `path` exists, can be read and has a header line of
/// `section` (names match in any case, as the reader's do).
IniSectionState FindIniSection(const std::string& path, const std::string& section);

}  // namespace quorvex
