#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// What the command line asks for.
struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool check = false;
  bool reload = false;
  bool status = false;
  bool version = false;
  bool help = false;
  /// The first argument that is none of the switches, if any.
  std::optional<std::string> unknown;
};

/// Reads the switches INSTALL, UNINSTALL, RELOAD, SILENT, CHECK, STATUS, VERSION and HELP:
/// each "/" or "-" followed by exactly the word, letters in any case; also
/// "--version", and "--help", "-h" and "/?" for HELP.
ServiceSwitches ParseServiceSwitches(const std::vector<std::string_view>& arguments);

/// What the program takes on its command line, for HELP and for an
/// argument that is not one of its switches.
std::string UsageText();

/// The program's name and version, for VERSION.
std::string VersionText();

}  // namespace quorvex
