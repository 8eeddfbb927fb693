// The INI reader on any bytes: it must not crash, and what it finds must be
// a trimmed piece of one line of the text, whatever the case of the names.

#include "platform/posix/ini_file.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"Inport", "Remotehost", "Knownhosts", "MaxSessions"}) {
    auto value = quorvex::FindIniValue(text, "Redirection", key);
    if (!value) continue;
    if (value->find_first_of("\r\n") != std::string::npos) std::abort();
    if (!value->empty()) {
      for (char edge : {value->front(), value->back()})
        if (edge == ' ' || edge == '\t' || edge == '\r') std::abort();
      if (text.find(*value) == std::string_view::npos) std::abort();
    }
  }
  // Section and key names match in any case.
  if (quorvex::FindIniValue(text, "Redirection", "Inport") != quorvex::FindIniValue(text, "REDIRECTION", "inport"))
    std::abort();
  return 0;
}
