// The settings check run as an admin runs it: the real executable with a
// real quorvex.ini beside it, its exit code and the words it prints.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/daemon_fixture.h"

namespace quorvex::testing {
namespace {

const char* const kGood =
    "[Redirection]\nInport=8080\nOutport=8081\nRemotehost=127.0.0.20\nKnownhosts=127.0.0.1\nMaxSessions=4\n";

struct CheckCase {
  const char* name;
  std::optional<std::string> ini;  ///< no file when empty
  int exitCode;
  std::vector<std::string> printed;
};

TEST(SettingsCheck, ReportsValuesFallbacksAndWhatCanNeverWork) {
  const CheckCase cases[] = {
      {"good file",
       kGood,
       0,
       {"  Inport=8080\n", "  Outport=8081\n", "  Remotehost=127.0.0.20\n", "  Knownhosts=127.0.0.1\n",
        "  MaxSessions=4\n", "OK: the service would relay"}},
      {"no file",
       std::nullopt,
       1,
       {"  Inport=8080  (default: no file ", "  Remotehost=quorvex-remote  (default: no file ",
        "WARNING: Remotehost entry \"quorvex-remote\" is not an IPv4 address",
        "WARNING: Remotehost has no IPv4 address", "ERROR: the service would relay nothing"}},
      {"no section",
       "[Other]\nInport=9000\n",
       1,
       {"  Inport=8080  (default: no section [Redirection])", "  MaxSessions=1  (default: no section [Redirection])"}},
      {"missing keys and a number that does not convert",
       "[redirection]\nInport=80a\nOutport=$1F91\nRemotehost=127.0.0.20\nKnownhosts=127.0.0.1\n",
       0,
       {"  Inport=8080  (default: \"80a\" is not a number)", "  Outport=8081\n",
        "  MaxSessions=1  (default: no key MaxSessions in [Redirection])", "OK: the service would relay"}},
      {"empty integer value",
       "[Redirection]\nInport=\nRemotehost=127.0.0.20\n",
       0,
       {"  Inport=8080  (default: \"\" is not a number)"}},
      {"some remotes are names",
       "[Redirection]\nRemotehost=backend.local,127.0.0.20,\nKnownhosts=127.0.0.1\n",
       0,
       {"WARNING: Remotehost entry \"backend.local\" is not an IPv4 address: every attempt at it fails",
        "WARNING: Remotehost entry \"\" is not an IPv4 address", "OK: the service would relay"}},
      {"empty remote list",
       "[Redirection]\nRemotehost=\nKnownhosts=127.0.0.1\n",
       1,
       {"  Remotehost=\n", "WARNING: Remotehost has no IPv4 address", "ERROR: the service would relay nothing"}},
      {"knownhosts without an address",
       "[Redirection]\nRemotehost=127.0.0.20\nKnownhosts=localhost; 127.0.0.1.\n",
       1,
       {"WARNING: Knownhosts holds no IPv4 address: every client is refused",
        "ERROR: the service would relay nothing"}},
      {"no sessions allowed",
       "[Redirection]\nRemotehost=127.0.0.20\nMaxSessions=$FFFFFFFF\n",
       1,
       {"  MaxSessions=-1\n", "WARNING: MaxSessions -1 is 0 or less: every client is refused"}},
      {"ports beyond 16 bits",
       "[Redirection]\nInport=70000\nOutport=-1\nRemotehost=127.0.0.20\n",
       0,
       {"WARNING: Inport 70000 is outside 0..65535: its low 16 bits give port 4464",
        "WARNING: Outport -1 is outside 0..65535: its low 16 bits give port 65535", "OK: the service would relay"}},
      {"remote port 0",
       "[Redirection]\nOutport=65536\nRemotehost=127.0.0.20\n",
       1,
       {"WARNING: Outport gives port 0: no connection to a remote can be made"}},
      {"the remote list's keys, absent",
       kGood,
       0,
       {"  ResolveNames=0  (default: no key ResolveNames in [Redirection])\n",
        "  RemoteDownSeconds=0  (default: no key RemoteDownSeconds in [Redirection])\n"}},
      {"the remote list's keys, given",
       "[Redirection]\nRemotehost=127.0.0.20\nResolveNames=1\nRemoteDownSeconds=$1E\n",
       0,
       {"  ResolveNames=1\n", "  RemoteDownSeconds=30\n", "OK: the service would relay"}},
      {"the remote list's keys, out of their range",
       "[Redirection]\nRemotehost=127.0.0.20\nResolveNames=2\nRemoteDownSeconds=-5\n",
       0,
       {"WARNING: ResolveNames 2 is neither 0 nor 1: names are not looked up",
        "WARNING: RemoteDownSeconds -5 is below 0: no entry is passed over, as with 0"}},
      {"entry forms that can never work, beside one with its own port",
       "[Redirection]\nOutport=0\nRemotehost=127.0.0.20:0,127.0.0.20:x,[::1],[127.0.0.1]:80,backend.local:9000,"
       "127.0.0.20:9000\n",
       0,
       {"WARNING: Remotehost entry \"127.0.0.20:0\" has a port that is not a decimal number in 1..65535",
        "WARNING: Remotehost entry \"127.0.0.20:x\" has a port that is not a decimal number in 1..65535",
        "WARNING: Remotehost entry \"[::1]\" has brackets but no port",
        "WARNING: Remotehost entry \"[127.0.0.1]:80\" has brackets around something that is not an IPv6 address",
        "WARNING: Remotehost entry \"backend.local:9000\" is not an IPv4 address: every attempt at it fails; it is a "
        "name, which ResolveNames=1 would look up",
        "OK: the service would relay"}},
      {"Outport 0 beside an entry with its own port",
       "[Redirection]\nOutport=0\nRemotehost=127.0.0.20,127.0.0.21:9000\n",
       0,
       {"WARNING: Outport gives port 0: the entries without a port of their own cannot be reached",
        "OK: the service would relay"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(c.ini);
    std::string out, err;
    EXPECT_EQ(relay.Run({"/CHECK"}, out, err), c.exitCode) << out << err;
    // A passing report goes to standard output, a failing one to standard error.
    const std::string& report = c.exitCode == 0 ? out : err;
    EXPECT_NE(report.find("Settings from " + (relay.dir() / "quorvex.ini").string() + "\n"), std::string::npos)
        << report;
    for (const std::string& words : c.printed)
      EXPECT_NE(report.find(words), std::string::npos) << words << "\n" << report;
    EXPECT_FALSE(std::filesystem::exists(relay.logFile())) << "the check wrote the log";
  }
}

TEST(SettingsCheck, SilentLeavesOutAPassingReportButNeverAFailingOne) {
  RelayProcess good(kGood);
  std::string out, err;
  EXPECT_EQ(good.Run({"-check", "/SILENT"}, out, err), 0);
  EXPECT_EQ(out + err, "");

  RelayProcess bad(std::nullopt);
  EXPECT_EQ(bad.Run({"/Check", "/silent"}, out, err), 1);
  EXPECT_NE(err.find("ERROR: the service would relay nothing"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvex::testing
