#include "entry/command_line.h"

#include <algorithm>
#include <cctype>

namespace quorvex {
namespace {

// `word` must be in capitals, since only the argument's letters are raised before comparing:
// "-Silent" matches "SILENT".
bool IsSwitch(std::string_view argument, std::string_view word) {
  // The length test comes first, so an empty argument is rejected before its first character is
  // read.
  if (argument.size() != word.size() + 1 || (argument[0] != '/' && argument[0] != '-')) return false;
  return std::equal(word.begin(), word.end(), argument.begin() + 1, [](char w, char a) {
    return w == std::toupper(static_cast<unsigned char>(a));
  });
}

}  // namespace

ServiceSwitches ParseServiceSwitches(const std::vector<std::string_view>& arguments) {
  ServiceSwitches switches;
  for (std::string_view argument : arguments) {
    bool known = true;
    if (IsSwitch(argument, "INSTALL")) {
      switches.install = true;
    } else if (IsSwitch(argument, "UNINSTALL")) {
      switches.uninstall = true;
    } else if (IsSwitch(argument, "SILENT")) {
      switches.silent = true;
    } else if (IsSwitch(argument, "RELOAD")) {
      switches.reload = true;
    } else if (IsSwitch(argument, "CHECK")) {
      switches.check = true;
    } else if (IsSwitch(argument, "STATUS")) {
      switches.status = true;
    } else if (IsSwitch(argument, "VERSION") || argument == "--version") {
      switches.version = true;
    } else if (IsSwitch(argument, "HELP") || argument == "--help" || argument == "-h" || argument == "/?") {
      switches.help = true;
    } else {
      known = false;
    }
    if (!known && !switches.unknown) switches.unknown = std::string(argument);
  }
  return switches;
}

std::string UsageText() {
  return "Usage: quorvex [/CHECK | /STATUS | /INSTALL | /UNINSTALL | /RELOAD] [/SILENT]\n"
         "Without a switch quorvex runs as the service QuorvexSrv, as the service manager starts it.\n"
         "  /CHECK      check quorvex.ini beside the executable and show the settings the service would use\n"
         "  /STATUS     show what the running service is doing, from its status port\n"
         "  /INSTALL    register the service QuorvexSrv\n"
         "  /UNINSTALL  remove the registration\n"
         "  /RELOAD     ask the running service to read quorvex.ini anew; live sessions go on\n"
         "  /SILENT     with the switches above: no message on success\n"
         "  /VERSION    show the version (also --version)\n"
         "  /HELP       show this text (also --help, -h, /?)\n"
         "Switches start with / or -, letters in any case.";
}

std::string VersionText() { return "Quorvex " QUORVEX_VERSION; }

}  // namespace quorvex
