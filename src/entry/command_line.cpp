#include "entry/command_line.h"

#include <algorithm>
#include <cctype>

namespace quorvex {
namespace {

bool IsSwitch(std::string_view argument, std::string_view word) {
  if (argument.size() != word.size() + 1 || (argument[0] != '/' && argument[0] != '-')) return false;
  return std::equal(word.begin(), word.end(), argument.begin() + 1, [](char w, char a) {
    return w == std::toupper(static_cast<unsigned char>(a));
  });
}

}  // namespace

ServiceSwitches ParseServiceSwitches(const std::vector<std::string_view>& arguments) {
  ServiceSwitches switches;
  for (std::string_view argument : arguments) {
    switches.install |= IsSwitch(argument, "INSTALL");
    switches.uninstall |= IsSwitch(argument, "UNINSTALL");
    switches.silent |= IsSwitch(argument, "SILENT");
    switches.check |= IsSwitch(argument, "CHECK");
  }
  return switches;
}

}  // namespace quorvex
