// The INI reader on any bytes: it must not crash, and what it finds must be
// a trimmed piece of one line of the text, or such a piece without the one
// pair of matching quotes around it, whatever the case of the names. The
// file's bytes become text unchanged unless they start with a UTF-16 byte
// order mark (either order).

#include "platform/posix/ini_file.h"

#include <cstdlib>
#include <string_view>

namespace {

bool BlankEdged(const std::string& value) {
  for (char edge : {value.front(), value.back()})
    if (edge == ' ' || edge == '\t' || edge == '\r') return true;
  return false;
}

bool StandsInText(std::string_view text, const std::string& value) {
  for (char quote : {'"', '\''}) {
    if (text.find(quote + value + quote) != std::string_view::npos) return true;
  }
  return !value.empty() && !BlankEdged(value) && text.find(value) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool utf16 = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  if (!utf16 && quorvex::IniTextFromFile(bytes) != bytes) std::abort();
  const std::string decoded = quorvex::IniTextFromFile(bytes);
  for (std::string_view text : {bytes, std::string_view(decoded)}) {
    for (std::string_view key : {"Inport", "Remotehost", "Knownhosts", "MaxSessions"}) {
      auto value = quorvex::FindIniValue(text, "Redirection", key);
      if (!value || value->empty()) continue;
      if (value->find_first_of("\r\n") != std::string::npos) std::abort();
      if (!StandsInText(text, *value)) std::abort();
    }
    // Section and key names match in any case.
    if (quorvex::FindIniValue(text, "Redirection", "Inport") != quorvex::FindIniValue(text, "REDIRECTION", "inport"))
      std::abort();
  }
  return 0;
}
