// The admission matcher against the rule read plainly: the address occurs
// with neither a digit nor a dot right before or after it. The first four
// bytes make the client's address, the rest is the admission list.

#include "relay/addresses.h"

#include <cstdlib>
#include <cstring>

namespace {

bool IsAddressChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

bool Expected(std::string_view list, std::string_view address) {
  if (address.empty() || address.size() > list.size()) return false;
  for (std::size_t at = 0; at + address.size() <= list.size(); ++at) {
    if (list.compare(at, address.size(), address) != 0) continue;
    bool before = at > 0 && IsAddressChar(list[at - 1]);
    bool after = at + address.size() < list.size() && IsAddressChar(list[at + address.size()]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t networkOrder;
  std::memcpy(&networkOrder, data, sizeof networkOrder);
  const std::string address = quorvex::FormatDottedIPv4(networkOrder);
  if (quorvex::ParseDottedIPv4(address) != networkOrder) std::abort();

  const std::string_view list(reinterpret_cast<const char*>(data + 4), size - 4);
  if (quorvex::IsKnownHost(list, address) != Expected(list, address)) std::abort();
  // An address made of the list's own first bytes, which need not be one.
  const std::string_view other = list.substr(0, list.find(','));
  if (quorvex::IsKnownHost(list, other) != Expected(list, other)) std::abort();
  return 0;
}
