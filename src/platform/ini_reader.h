#pragma once

#include <string>

namespace quorvex {

/// Reads one key of an INI file as text, at most `capacity - 1` characters.
/// `defaultText` is returned when the file, the section or the key is absent;
/// a key present with an empty value gives empty text.
std::string ReadIniText(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& defaultText, std::size_t capacity);

}  // namespace quorvex
