#include "platform/ini_reader.h"

#include "platform/posix/ini_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace quorvex {

namespace {
/// An INI file larger than this is not a settings file; reading stops there.
constexpr std::size_t kMaxIniBytes = 16 * 1024 * 1024;
}  // namespace

std::string ReadIniText(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& defaultText, std::size_t capacity) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::string text;
  if (file) {
    // Sized to the file, so a small file costs a small buffer; a larger one
    // than the cap is read only up to the cap.
    std::streamoff size = file.tellg();
    text.resize(static_cast<std::size_t>(std::clamp<std::streamoff>(size, 0, kMaxIniBytes)));
    file.seekg(0);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  }
  std::string value = FindIniValue(text, section, key).value_or(defaultText);
  if (capacity > 0 && value.size() > capacity - 1) value.resize(capacity - 1);
  return value;
}

}  // namespace quorvex
