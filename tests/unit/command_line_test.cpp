#include "entry/command_line.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

struct SwitchCase {
  std::vector<std::string_view> arguments;
  bool install, uninstall, silent;
};

TEST(CommandLine, ReadsTheThreeSwitchesInAnyCase) {
  const SwitchCase cases[] = {
      {{}, false, false, false},
      {{"/INSTALL"}, true, false, false},
      {{"-install"}, true, false, false},
      {{"/Install", "/silent"}, true, false, true},
      {{"-UNINSTALL"}, false, true, false},
      {{"/uninstall", "-SiLeNt"}, false, true, true},
      {{"/INSTALL", "/UNINSTALL"}, true, true, false},
      {{"INSTALL"}, false, false, false},
      {{"/INSTALLX"}, false, false, false},
      {{"//INSTALL"}, false, false, false},
      {{"/INSTAL"}, false, false, false},
      {{"--install"}, false, false, false},
      {{"/"}, false, false, false},
  };
  for (const auto& c : cases) {
    ServiceSwitches s = ParseServiceSwitches(c.arguments);
    std::string shown;
    for (auto a : c.arguments) shown += std::string(a) + " ";
    EXPECT_EQ(s.install, c.install) << shown;
    EXPECT_EQ(s.uninstall, c.uninstall) << shown;
    EXPECT_EQ(s.silent, c.silent) << shown;
  }
}

}  // namespace
}  // namespace quorvex
