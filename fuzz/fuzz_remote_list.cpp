// The remote list: split at every comma, nothing trimmed, at most 32
// entries; each entry's address conversion agrees with inet_aton, except
// that a part with a leading zero (octal to inet_aton) is refused, and so
// is anything after the address that inet_aton would skip.

#include "relay/addresses.h"

#include <arpa/inet.h>
#include <cctype>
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
    bool octal = false;
    for (std::size_t at = 0; at + 1 < trimmed.size(); ++at) {
      const bool partStart = at == 0 || trimmed[at - 1] == '.';
      octal |= partStart && trimmed[at] == '0' && std::isdigit(static_cast<unsigned char>(trimmed[at + 1]));
    }
    const bool addressCharsOnly = trimmed.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string_view::npos;
    in_addr expected{};
    const bool valid = !octal && addressCharsOnly && inet_aton(std::string(trimmed).c_str(), &expected) != 0;
    auto parsed = quorvex::ParseDottedIPv4(entry);
    if (parsed.has_value() != valid) std::abort();
    if (parsed && *parsed != expected.s_addr) std::abort();
    // The dotted form of any address reads back as itself.
    if (parsed && quorvex::ParseDottedIPv4(quorvex::FormatDottedIPv4(*parsed)) != parsed) std::abort();
  }
  return 0;
}
