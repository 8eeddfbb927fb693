// The remote list: split at every comma, nothing trimmed, at most 32
// entries; each entry's address conversion agrees with inet_pton and
// formats back to the same text.

#include "relay/addresses.h"

#include <arpa/inet.h>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = quorvex::ParseRemoteList(text);

  std::size_t commas = 0;
  for (char c : text) commas += c == ',';
  if (entries.size() != std::min(commas + 1, quorvex::MaxRemoteEntries)) std::abort();
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(',') != std::string::npos) std::abort();
    joined += (i > 0 ? "," : "") + entries[i];
  }
  if (text.substr(0, joined.size()) != joined) std::abort();
  if (commas < quorvex::MaxRemoteEntries && joined.size() != text.size()) std::abort();

  for (const std::string& entry : entries) {
    std::string_view trimmed = entry;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    in_addr expected{};
    const bool valid =
        trimmed.find('\0') == std::string_view::npos && inet_pton(AF_INET, std::string(trimmed).c_str(), &expected) == 1;
    auto parsed = quorvex::ParseDottedIPv4(entry);
    if (parsed.has_value() != valid) std::abort();
    if (parsed && (*parsed != expected.s_addr || quorvex::FormatDottedIPv4(*parsed) != trimmed)) std::abort();
  }
  return 0;
}
