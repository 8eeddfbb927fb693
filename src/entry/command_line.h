#pragma once

#include <string_view>
#include <vector>

namespace quorvex {

/// What the command line asks for.
struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool check = false;
};

/// Reads the switches INSTALL, UNINSTALL, SILENT and CHECK: each "/" or "-"
/// followed by exactly the word, letters in any case. Other arguments are
/// ignored.
ServiceSwitches ParseServiceSwitches(const std::vector<std::string_view>& arguments);

}  // namespace quorvex
