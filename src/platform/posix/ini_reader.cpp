#include "platform/ini_reader.h"

#include "platform/posix/ini_file.h"
#include "platform/posix/read_file.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <sys/stat.h>

namespace quorvex {

namespace {
/// An INI file larger than this is not a settings file; reading stops there.
constexpr std::size_t kMaxIniBytes = 16 * 1024 * 1024;

/// The file's text up to the cap; nothing when it cannot be opened or is a
/// directory. Plain system calls: the streams and the file-system library
/// would bring a locale and their code into every relay's memory for a read
/// made at the start.
std::optional<std::string> ReadIniFile(const std::string& path) {
  std::optional<std::string> text = ReadFileUpTo(path, kMaxIniBytes);
  if (!text) return std::nullopt;
  return IniTextFromFile(*text);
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

std::vector<std::string> ReadIniSectionNames(const std::string& path) {
  return FindIniSections(ReadIniFile(path).value_or(""));
}

bool IniFileCut(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         static_cast<std::uint64_t>(status.st_size) > kMaxIniBytes;
}

IniSectionState FindIniSection(const std::string& path, const std::string& section) {
  std::optional<std::string> text = ReadIniFile(path);
  if (!text) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0)
      return S_ISDIR(status.st_mode) ? IniSectionState::FileIsDirectory : IniSectionState::FileUnreadable;
    // Only a path that is surely not there is missing; any other failure to
    // look (a directory on the way that cannot be searched) is unreadable.
    return errno == ENOENT || errno == ENOTDIR ? IniSectionState::FileMissing : IniSectionState::FileUnreadable;
  }
  return HasIniSection(*text, section) ? IniSectionState::SectionPresent : IniSectionState::SectionMissing;
}

}  // namespace quorvex
