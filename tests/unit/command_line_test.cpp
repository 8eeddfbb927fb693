#include "entry/command_line.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

struct SwitchCase {
  std::vector<std::string_view> arguments;
  bool install, uninstall, silent, check;
};

TEST(CommandLine, ReadsTheFourSwitchesInAnyCase) {
  const SwitchCase cases[] = {
      {{}, false, false, false, false},
      {{"/INSTALL"}, true, false, false, false},
      {{"-install"}, true, false, false, false},
      {{"/Install", "/silent"}, true, false, true, false},
      {{"-UNINSTALL"}, false, true, false, false},
      {{"/uninstall", "-SiLeNt"}, false, true, true, false},
      {{"/INSTALL", "/UNINSTALL"}, true, true, false, false},
      {{"INSTALL"}, false, false, false, false},
      {{"/INSTALLX"}, false, false, false, false},
      {{"//INSTALL"}, false, false, false, false},
      {{"/INSTAL"}, false, false, false, false},
      {{"--install"}, false, false, false, false},
      {{"/"}, false, false, false, false},
      {{"/CHECK"}, false, false, false, true},
      {{"-check", "/silent"}, false, false, true, true},
      {{"/Check", "/INSTALL"}, true, false, false, true},
      {{"/CHECKS"}, false, false, false, false},
  };
  for (const auto& c : cases) {
    ServiceSwitches s = ParseServiceSwitches(c.arguments);
    std::string shown;
    for (auto a : c.arguments) shown += std::string(a) + " ";
    EXPECT_EQ(s.install, c.install) << shown;
    EXPECT_EQ(s.uninstall, c.uninstall) << shown;
    EXPECT_EQ(s.silent, c.silent) << shown;
    EXPECT_EQ(s.check, c.check) << shown;
  }
}

}  // namespace
}  // namespace quorvex
