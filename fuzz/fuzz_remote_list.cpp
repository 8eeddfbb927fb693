// The remote list: split at every comma, nothing trimmed, at most 32
// entries; each entry's address conversion agrees with inet_aton, except
// that a part with a leading zero whose octal reading (inet_aton's) differs
// from its decimal one is refused, and so is anything after the address
// that inet_aton would skip. Each entry's
// form (address, port of its own, IPv6, name) agrees with a plain
// restatement of the forms over the system's inet_pton, and the
// established line names it as written.

#include "relay/addresses.h"
#include "relay/remote_entries.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

using quorvex::RemoteEntry;
using quorvex::RemoteEntryFault;
using quorvex::RemoteEntryKind;

void Check(bool holds) {
  if (!holds) std::abort();
}

/// Decimal digits only, 1..65535.
std::optional<unsigned> PlainPort(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Leading zeros are gone by now, so 0000080 still counts as 80. The limit of five digits keeps
  // strtoul in range, and the one zero left of 000 fails the test against 1.
  if (text.size() > 5) return std::nullopt;
  const unsigned value = static_cast<unsigned>(std::strtoul(std::string(text).c_str(), nullptr, 10));
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

// At least one letter is required, so 1.2.3 is no name. front() is reached only once charsOk has
// ruled out an empty text.
bool PlainName(std::string_view text) {
  const bool charsOk = !text.empty() && text.size() <= 253 &&
                       text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
                           std::string_view::npos;
  bool letter = false;
  for (char c : text) letter |= std::isalpha(static_cast<unsigned char>(c)) != 0;
  return charsOk && letter && text.front() != '-' && text.front() != '_' && text.front() != '.';
}

// inet_pton reads up to the first NUL, so without the find a text of ::1, a NUL and more bytes
// would pass as ::1.
bool PlainIPv6(std::string_view text, unsigned char (&bytes)[16]) {
  // inet_pton takes a zone or brackets nowhere; the text must be all address.
  return text.find('\0') == std::string_view::npos && inet_pton(AF_INET6, std::string(text).c_str(), bytes) == 1;
}

/// Whether a part of `host` with a leading zero reads otherwise in octal
/// than in decimal, and the host with those zeros taken out would be an
/// IPv4 address: then the zero is the one reason it is refused.
bool OnlyALeadingZeroInTheWay(std::string_view host) {
  while (!host.empty() && host.front() == ' ') host.remove_prefix(1);
  while (!host.empty() && host.back() == ' ') host.remove_suffix(1);
  bool found = false;
  std::string stripped;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view part = host.substr(start, dot - start);
    const bool allDigits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    if (allDigits && part.size() > 1 && part.front() == '0') {
      std::string_view digits = part;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (digits.size() > 1 || digits.front() >= '8') {
        found = true;
        part = digits;
      }
    }
    stripped += std::string(part) + (dot < host.size() ? "." : "");
    start = dot + 1;
  }
  return found && quorvex::ParseDottedIPv4(stripped).has_value();
}

/// What the entry means, restated: the kind, the fault, the address bytes
/// and the port (0: none).
struct Plain {
  // These starting values are the answer for a text that fits no form, such as a:b:c.
  RemoteEntryKind kind = RemoteEntryKind::Unusable;
  RemoteEntryFault fault = RemoteEntryFault::NotAnAddress;
  unsigned char v6[16] = {};
  bool isV6 = false;
  unsigned port = 0;
};

Plain Restate(const std::string& entry) {
  Plain plain;
  if (quorvex::ParseDottedIPv4(entry)) {
    plain.kind = RemoteEntryKind::Address;
    plain.fault = RemoteEntryFault::None;
    return plain;
  }
  std::string_view text = entry;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  auto withPort = [&plain](RemoteEntryKind kind, std::string_view portText) {
    if (std::optional<unsigned> port = PlainPort(portText)) {
      plain.kind = kind;
      plain.fault = RemoteEntryFault::None;
      plain.port = *port;
    } else {
      plain.fault = RemoteEntryFault::BadPort;
    }
  };
  if (PlainIPv6(text, plain.v6)) {
    plain.kind = RemoteEntryKind::Address;
    plain.fault = RemoteEntryFault::None;
    plain.isV6 = true;
  } else if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return plain;
    if (!PlainIPv6(text.substr(1, close - 1), plain.v6)) {
      plain.fault = RemoteEntryFault::NotIPv6InBrackets;
      return plain;
    }
    plain.isV6 = true;
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) {
      plain.fault = RemoteEntryFault::BracketsWithoutPort;
    } else if (after.front() == ':') {
      withPort(RemoteEntryKind::Address, after.substr(1));
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    const std::string host(text.substr(0, colon));
    const bool v4 = host.find(' ') == std::string::npos && quorvex::ParseDottedIPv4(host).has_value();
    if (v4 || PlainName(host)) {
      withPort(v4 ? RemoteEntryKind::Address : RemoteEntryKind::Name, text.substr(colon + 1));
    } else if (OnlyALeadingZeroInTheWay(host)) {
      plain.fault = RemoteEntryFault::LeadingZero;
    }
  } else if (text.find(':') == std::string_view::npos && PlainName(text)) {
    plain.kind = RemoteEntryKind::Name;
    plain.fault = RemoteEntryFault::None;
  } else if (text.find(':') == std::string_view::npos && OnlyALeadingZeroInTheWay(text)) {
    plain.fault = RemoteEntryFault::LeadingZero;
  }
  return plain;
}

void CheckEntry(const std::string& entry) {
  const RemoteEntry parsed = quorvex::ParseRemoteEntry(entry);
  const Plain plain = Restate(entry);
  Check(parsed.kind == plain.kind);
  Check(parsed.fault == plain.fault);
  if (parsed.kind == RemoteEntryKind::Unusable) return;
  // 0 can stand for no port because PlainPort refuses it as a value.
  Check(parsed.port.value_or(0) == plain.port);
  Check((parsed.address.family == quorvex::AddressFamily::IPv6) == plain.isV6);
  if (plain.isV6) Check(std::memcmp(parsed.address.bytes.data(), plain.v6, 16) == 0);
  // The host views the entry, inside it.
  Check(parsed.host.data() >= entry.data() && parsed.host.data() + parsed.host.size() <= entry.data() + entry.size());

  const std::string line = quorvex::RemoteLineName(entry, parsed, 1801);
  if (parsed.port) {
    Check(line == entry);
  } else if (parsed.bareIPv6) {
    // For ::1 the line should be [::1]:1801, which without its brackets is ::1:1801. If a bracket
    // is missing, find gives npos and erase throws, which ends the run as well.
    std::string unbracketed = line;
    unbracketed.erase(unbracketed.find('['), 1);
    unbracketed.erase(unbracketed.find(']'), 1);
    Check(unbracketed == entry + ":1801");
  } else {
    Check(line == entry + ":1801");
  }
}

}  // namespace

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
    // A leading zero matters only where octal and decimal disagree: past
    // the zeros, more than one digit, or one digit of 8 or 9.
    bool octal = false;
    for (std::size_t at = 0; at + 1 < trimmed.size(); ++at) {
      const bool partStart = at == 0 || trimmed[at - 1] == '.';
      if (!partStart || trimmed[at] != '0' || !std::isdigit(static_cast<unsigned char>(trimmed[at + 1]))) continue;
      std::size_t end = at;
      while (end < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[end]))) ++end;
      std::string_view digits = trimmed.substr(at, end - at);
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      octal |= digits.size() > 1 || digits.front() >= '8';
    }
    const bool addressCharsOnly = trimmed.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string_view::npos;
    in_addr expected{};
    const bool valid = !octal && addressCharsOnly && inet_aton(std::string(trimmed).c_str(), &expected) != 0;
    auto parsed = quorvex::ParseDottedIPv4(entry);
    if (parsed.has_value() != valid) std::abort();
    if (parsed && *parsed != expected.s_addr) std::abort();
    // The dotted form of any address reads back as itself.
    if (parsed && quorvex::ParseDottedIPv4(quorvex::FormatDottedIPv4(*parsed)) != parsed) std::abort();
    CheckEntry(entry);
  }
  return 0;
}
