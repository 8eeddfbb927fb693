#include "platform/ini_reader.h"

#include "platform/win32/windows_headers.h"

#include <vector>

namespace quorvex {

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

IniSectionState FindIniSection(const std::string& path, const std::string& section) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return missing ? IniSectionState::FileMissing : IniSectionState::FileUnreadable;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return IniSectionState::FileUnreadable;
  // The names come back as a list of NUL-ended strings; a full buffer
  // comes back as its size less two, so grow it until the list fits.
  for (DWORD size = 4096; size <= 16u * 1024 * 1024; size *= 4) {
    std::vector<char> names(size, '\0');
    DWORD length = ::GetPrivateProfileSectionNamesA(names.data(), size, path.c_str());
    if (length + 2 >= size) continue;
    for (const char* name = names.data(); *name != '\0'; name += ::lstrlenA(name) + 1) {
      if (::lstrcmpiA(name, section.c_str()) == 0) return IniSectionState::SectionPresent;
    }
    return IniSectionState::SectionMissing;
  }
  return IniSectionState::FileUnreadable;
}

}  // namespace quorvex
