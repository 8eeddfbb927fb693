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

}  // namespace quorvex
