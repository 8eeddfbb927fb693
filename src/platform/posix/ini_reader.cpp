#include "platform/ini_reader.h"

#include "platform/posix/ini_file.h"

#include <fstream>
#include <iterator>

namespace quorvex {

namespace {
/// An INI file larger than this is not a settings file; reading stops there.
constexpr std::size_t kMaxIniBytes = 16 * 1024 * 1024;
}  // namespace

std::string ReadIniText(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& defaultText, std::size_t capacity) {
  std::ifstream file(path, std::ios::binary);
  std::string text;
  if (file) {
    text.resize(kMaxIniBytes);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
  }
  std::string value = FindIniValue(text, section, key).value_or(defaultText);
  if (capacity > 0 && value.size() > capacity - 1) value.resize(capacity - 1);
  return value;
}

}  // namespace quorvex
