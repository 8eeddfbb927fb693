#include "platform/posix/ini_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace quorvex {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Returns a view into the caller's text, not a copy, so it is valid only as long as that text.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

/// A value as the Windows reader gives it: one pair of matching quotes
/// around it is not part of it.
std::string_view Unquote(std::string_view value) {
  // The size check keeps a value that is a single quote character from being taken as both ends of
  // a pair; `""` becomes empty.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value.remove_prefix(1);
    value.remove_suffix(1);
  }
  return value;
}

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter too: tolower is undefined for negative char values, which UTF-8 bytes can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

/// Calls `visit(key, value)`, both trimmed, for each key=value line of
/// `section`, in order, until it returns false.
template <typename Visit>
void VisitSection(std::string_view text, std::string_view section, Visit visit) {
  // Editors on both platforms may start a UTF-8 file with a byte order mark;
  // left in place, it would hide the first section header.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  bool inSection = false;
  // The Windows reader reads the first section of a name only: a later one
  // of the same name, in any case, is passed over, not merged into it.
  bool sectionSeen = false;
  while (!text.empty()) {
    // A line ends at LF, CR LF or a lone CR.
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = Trim(text.substr(0, end));
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    text.remove_prefix(next);

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      const bool named = close != std::string_view::npos && SameName(Trim(line.substr(1, close - 1)), section);
      inSection = named && !sectionSeen;
      sectionSeen |= named;
      continue;
    }
    if (!inSection) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (!visit(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)))) return;
  }
}

// Expects a code of at most 0x10FFFF that is no surrogate, which the caller ensures. For example,
// 0xE9 takes the two-byte branch and becomes C3 A9.
void AppendUtf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string IniTextFromFile(std::string_view bytes) {
  constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
  constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
  const bool bigEndian = bytes.starts_with(kUtf16BeBom);
  if (!bigEndian && !bytes.starts_with(kUtf16LeBom)) return std::string(bytes);
  bytes.remove_prefix(kUtf16LeBom.size());
  auto unitAt = [&](std::size_t i) {
    const auto first = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
    const auto second = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]));
    return bigEndian ? first << 8 | second : second << 8 | first;
  };
  std::string text;
  text.reserve(bytes.size() / 2);
  // A last odd byte is half a character: it is dropped.
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t unit = unitAt(2 * i);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
      const std::uint32_t low = unitAt(2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), text);
        ++i;
        continue;
      }
    }
    AppendUtf8(unit >= 0xD800 && unit < 0xE000 ? '?' : unit, text);
  }
  return text;
}

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key) {
  std::optional<std::string> found;
  VisitSection(text, section, [&](std::string_view name, std::string_view value) {
    if (!SameName(name, key)) return true;
    // Copied, so the result outlives the text; returning false then stops the walk at the first
    // match.
    found = std::string(Unquote(value));
    return false;
  });
  return found;
}

std::vector<std::string> FindIniKeys(std::string_view text, std::string_view section) {
  std::vector<std::string> keys;
  VisitSection(text, section, [&](std::string_view name, std::string_view) {
    keys.emplace_back(name);
    return true;
  });
  return keys;
}

std::vector<std::string> FindIniSections(std::string_view text) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  std::vector<std::string> sections;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() != '[') continue;
    std::size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    sections.emplace_back(Trim(line.substr(1, close - 1)));
  }
  return sections;
}

bool HasIniSection(std::string_view text, std::string_view section) {
  const std::vector<std::string> sections = FindIniSections(text);
  return std::any_of(sections.begin(), sections.end(), [&](const std::string& name) { return SameName(name, section); });
}

}  // namespace quorvex
