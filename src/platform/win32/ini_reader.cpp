#include "platform/ini_reader.h"

#include "platform/win32/windows_headers.h"

#include <optional>
#include <vector>

namespace quorvex {
namespace {

/// A list of names that `read(buffer, size)` writes as NUL-ended strings.
/// A full buffer comes back as its size less two, so the buffer grows
/// until the list fits; nothing when it never does.
template <typename Read>
std::optional<std::vector<std::string>> ReadNameList(Read read) {
  for (DWORD size = 4096; size <= 16u * 1024 * 1024; size *= 4) {
    std::vector<char> buffer(size, '\0');
    DWORD length = read(buffer.data(), size);
    if (length + 2 >= size) continue;
    std::vector<std::string> names;
    for (const char* name = buffer.data(); *name != '\0'; name += ::lstrlenA(name) + 1) names.emplace_back(name);
    return names;
  }
  return std::nullopt;
}

}  // namespace

std::string ReadIniText(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& defaultText, std::size_t capacity) {
  if (capacity == 0) return {};
  std::vector<char> buffer(capacity, '\0');
  // The reader cuts a longer value to capacity - 1 characters and returns
  // the default only for an absent file, section or key.
  DWORD length = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultText.c_str(), buffer.data(),
                                            static_cast<DWORD>(capacity), path.c_str());
  return std::string(buffer.data(), length);
}

std::vector<std::string> ReadIniKeys(const std::string& path, const std::string& section) {
  // Without a key name the reader gives the section's keys. A comment line
  // is no key, whatever a version of the reader lists.
  std::vector<std::string> keys = ReadNameList([&](char* buffer, DWORD size) {
                                    return ::GetPrivateProfileStringA(section.c_str(), nullptr, "", buffer, size,
                                                                      path.c_str());
                                  }).value_or(std::vector<std::string>{});
  std::erase_if(keys, [](const std::string& key) { return key.starts_with(';'); });
  return keys;
}

std::vector<std::string> ReadIniSectionNames(const std::string& path) {
  return ReadNameList([&](char* buffer, DWORD size) {
           return ::GetPrivateProfileSectionNamesA(buffer, size, path.c_str());
         }).value_or(std::vector<std::string>{});
}

// The system's reader reads the whole file, however large.
bool IniFileCut(const std::string&) { return false; }

IniSectionState FindIniSection(const std::string& path, const std::string& section) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return missing ? IniSectionState::FileMissing : IniSectionState::FileUnreadable;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return IniSectionState::FileIsDirectory;
  std::optional<std::vector<std::string>> names = ReadNameList([&](char* buffer, DWORD size) {
    return ::GetPrivateProfileSectionNamesA(buffer, size, path.c_str());
  });
  if (!names) return IniSectionState::FileUnreadable;
  for (const std::string& name : *names) {
    if (::lstrcmpiA(name.c_str(), section.c_str()) == 0) return IniSectionState::SectionPresent;
  }
  return IniSectionState::SectionMissing;
}

}  // namespace quorvex
