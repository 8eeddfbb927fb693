#include "platform/ini_reader.h"

#include "platform/posix/ini_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace quorvex {

namespace {
/// An INI file larger than this is not a settings file; reading stops there.
constexpr std::size_t kMaxIniBytes = 16 * 1024 * 1024;

/// The file's text up to the cap; nothing when it cannot be opened or is a
/// directory.
std::optional<std::string> ReadIniFile(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return std::nullopt;
  // Sized to the file, so a small file costs a small buffer; a larger one
  // than the cap is read only up to the cap.
  std::string text;
  std::streamoff size = file.tellg();
  text.resize(static_cast<std::size_t>(std::clamp<std::streamoff>(size, 0, kMaxIniBytes)));
  file.seekg(0);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return IniTextFromFile(text);
}
}  // namespace

std::string ReadIniText(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& defaultText, std::size_t capacity) {
  std::string text = ReadIniFile(path).value_or("");
  std::string value = FindIniValue(text, section, key).value_or(defaultText);
  if (capacity > 0 && value.size() > capacity - 1) value.resize(capacity - 1);
  return value;
}

std::vector<std::string> ReadIniKeys(const std::string& path, const std::string& section) {
  return FindIniKeys(ReadIniFile(path).value_or(""), section);
}

IniSectionState FindIniSection(const std::string& path, const std::string& section) {
  std::optional<std::string> text = ReadIniFile(path);
  if (!text) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return IniSectionState::FileIsDirectory;
    bool exists = std::filesystem::exists(path, error);
    return exists || error ? IniSectionState::FileUnreadable : IniSectionState::FileMissing;
  }
  return HasIniSection(*text, section) ? IniSectionState::SectionPresent : IniSectionState::SectionMissing;
}

}  // namespace quorvex
