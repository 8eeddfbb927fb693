/*
 * Checks how ParseServiceSwitches turns a list of arguments into flags and the first argument it
 * does not know. A table pairs argument lists with the expected result, and one loop parses each
 * row and compares it field by field. The status flag has no column there and gets a test of its
 * own.
 */
#include "entry/command_line.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

// Rows fill this by position, so the order of the members is part of the table: swapping two of
// the adjacent bools would still compile and silently change what the rows expect.
struct SwitchCase {
  std::vector<std::string_view> arguments;
  bool install, uninstall, silent, check, version, help;
  const char* unknown;  ///< nullptr: every argument is a switch
  // Last and defaulted, so that rows expecting no reload can leave it out; a row that sets it has
  // to write `unknown` first.
  bool reload = false;
};

// The prefix matters as well as the word: "--version" passes in lower case only, "-h" is help but
// "/H" is unknown, and "--install" is no switch. Conflicts are not settled by the parser: /INSTALL
// with /UNINSTALL sets both flags.
TEST(CommandLine, ReadsTheSwitchesInAnyCaseAndNamesTheFirstArgumentThatIsNone) {
  const SwitchCase cases[] = {
      {{}, false, false, false, false, false, false, nullptr},
      {{"/INSTALL"}, true, false, false, false, false, false, nullptr},
      {{"-install"}, true, false, false, false, false, false, nullptr},
      {{"/Install", "/silent"}, true, false, true, false, false, false, nullptr},
      {{"-UNINSTALL"}, false, true, false, false, false, false, nullptr},
      {{"/uninstall", "-SiLeNt"}, false, true, true, false, false, false, nullptr},
      {{"/INSTALL", "/UNINSTALL"}, true, true, false, false, false, false, nullptr},
      {{"/CHECK"}, false, false, false, true, false, false, nullptr},
      {{"-check", "/silent"}, false, false, true, true, false, false, nullptr},
      {{"/Check", "/INSTALL"}, true, false, false, true, false, false, nullptr},
      {{"/SILENT"}, false, false, true, false, false, false, nullptr},
      {{"/VERSION"}, false, false, false, false, true, false, nullptr},
      {{"-version"}, false, false, false, false, true, false, nullptr},
      {{"--version"}, false, false, false, false, true, false, nullptr},
      {{"/help"}, false, false, false, false, false, true, nullptr},
      {{"-HELP"}, false, false, false, false, false, true, nullptr},
      {{"--help"}, false, false, false, false, false, true, nullptr},
      {{"-h"}, false, false, false, false, false, true, nullptr},
      {{"/?"}, false, false, false, false, false, true, nullptr},
      {{"INSTALL"}, false, false, false, false, false, false, "INSTALL"},
      {{"/INSTALLX"}, false, false, false, false, false, false, "/INSTALLX"},
      {{"//INSTALL"}, false, false, false, false, false, false, "//INSTALL"},
      {{"/INSTAL"}, false, false, false, false, false, false, "/INSTAL"},
      {{"--install"}, false, false, false, false, false, false, "--install"},
      {{"/"}, false, false, false, false, false, false, "/"},
      {{""}, false, false, false, false, false, false, ""},
      {{"/CHECKS"}, false, false, false, false, false, false, "/CHECKS"},
      {{"/CHECKX"}, false, false, false, false, false, false, "/CHECKX"},
      {{"--VERSION"}, false, false, false, false, false, false, "--VERSION"},
      {{"-?"}, false, false, false, false, false, false, "-?"},
      {{"/H"}, false, false, false, false, false, false, "/H"},
      {{"/INSTALL", "extra", "/other"}, true, false, false, false, false, false, "extra"},
      {{"/RELOAD"}, false, false, false, false, false, false, nullptr, true},
      {{"-reload", "/Silent"}, false, false, true, false, false, false, nullptr, true},
      {{"/RELOADS"}, false, false, false, false, false, false, "/RELOADS"},
  };
  for (const auto& c : cases) {
    ServiceSwitches s = ParseServiceSwitches(c.arguments);
    // Each failure prints the whole argument list, quoted so that an empty argument still shows.
    std::string shown;
    for (auto a : c.arguments) shown += '"' + std::string(a) + "\" ";
    EXPECT_EQ(s.install, c.install) << shown;
    EXPECT_EQ(s.uninstall, c.uninstall) << shown;
    EXPECT_EQ(s.silent, c.silent) << shown;
    EXPECT_EQ(s.check, c.check) << shown;
    EXPECT_EQ(s.version, c.version) << shown;
    EXPECT_EQ(s.help, c.help) << shown;
    EXPECT_EQ(s.reload, c.reload) << shown;
    // An empty argument counts as unknown, so its row holds "" and not nullptr; "(none)" keeps the
    // two apart. For /INSTALL, extra, /other the value is "extra", and install stays true.
    EXPECT_EQ(s.unknown.value_or("(none)"), c.unknown ? c.unknown : "(none)") << shown;
  }
}

TEST(CommandLine, StatusIsASwitchOfItsOwn) {
  for (std::string_view word : {"/STATUS", "-status", "/Status"}) {
    ServiceSwitches s = ParseServiceSwitches({word});
    EXPECT_TRUE(s.status) << word;
    EXPECT_FALSE(s.check || s.install || s.unknown) << word;
  }
  // A longer word that merely begins with a switch is unknown, so matching takes the whole
  // argument.
  EXPECT_EQ(ParseServiceSwitches({"/STATUSES"}).unknown.value_or(""), "/STATUSES");
  EXPECT_FALSE(ParseServiceSwitches({"/CHECK"}).status);
}

}  // namespace
}  // namespace quorvex
