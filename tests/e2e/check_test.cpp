// The settings check run as an admin runs it: the real executable with a
// real quorvex.ini beside it, its exit code and the words it prints.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_check.h"
#include "service/settings.h"
#include "support/daemon_fixture.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quorvex::testing {
namespace {

// Sets the five basic keys to values that draw no warning, so tests can use it wherever a WARNING
// must come from something other than the settings. The "good file" case and the log file tests
// rely on that.
const char* const kGood =
    "[Redirection]\nInport=8080\nOutport=8081\nRemotehost=127.0.0.20\nKnownhosts=127.0.0.1\nMaxSessions=4\n";

/// `text` as a UTF-16LE file with its byte order mark, as Windows editors
/// save "Unicode" text.
std::string Utf16LeFile(const std::string& text) {
  // The two bytes FF FE are the little-endian byte order mark. Each character then becomes its own
  // byte followed by a zero byte, so 'I' turns into 49 00. That is right for ASCII text only; a
  // multi-byte UTF-8 character would come out as several wrong units.
  std::string bytes = "\xFF\xFE";
  for (char c : text) bytes += {c, '\0'};
  return bytes;
}

// One settings file with the verdict and the words expected for it. `printed` holds fragments to
// be found anywhere in the report, in no particular order. A fragment such as "  Inport=8080\n"
// ends in a line feed on purpose: it matches only when no "(default: ...)" note follows the value,
// which shows that the value was read from the file.
struct CheckCase {
  const char* name;
  std::optional<std::string> ini;  ///< no file when empty
  // 0 when the service would relay, 1 when it would not start or when a rule would relay nothing.
  // It also decides which output stream is searched for the report.
  int exitCode;
  std::vector<std::string> printed;
};

// Runs /CHECK over a table of settings files. Warnings alone do not fail a check: a number that
// does not convert falls back to its default, and a bad entry beside a working one still gives
// exit code 0. Code 1 is expected only where nothing could be relayed, for all rules or for one of
// them, or where the service would refuse to start, as with two rules on the same address and
// port.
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
      {"listening port 0",
       "[Redirection]\nInport=0\nRemotehost=127.0.0.20\n",
       0,
       {"  Inport=0\n", "WARNING: Inport gives port 0: the system picks a free port at every start",
        "OK: the service would relay"}},
      {"knownhosts entries in forms no client address has",
       "[Redirection]\nRemotehost=127.0.0.20\nKnownhosts=127.1, 2130706433;server1\n",
       1,
       {"WARNING: Knownhosts entry \"127.1\" matches no client: a client address is four decimal numbers without "
        "leading zeros, such as 127.0.0.1",
        "WARNING: Knownhosts entry \"2130706433\" matches no client", "WARNING: Knownhosts entry \"server1\" matches no client",
        "WARNING: Knownhosts holds no IPv4 address: every client is refused", "ERROR: the service would relay nothing"}},
      {"a knownhosts network is one address",
       "[Redirection]\nRemotehost=127.0.0.20\nKnownhosts=127.0.0.0/8 127.0.0.1\n",
       0,
       {"WARNING: Knownhosts entry \"127.0.0.0/8\" is not one address: it admits only 127.0.0.0",
        "OK: the service would relay"}},
      {"misspelt keys",
       "[Redirection]\nRemotehosts=127.0.0.20\nknownhosts=127.0.0.1\nMaxSession=4\nSpeed=9\n",
       1,
       {"  Remotehost=quorvex-remote  (default: no key Remotehost in [Redirection])",
        "WARNING: unknown key \"Remotehosts\" in [Redirection] is ignored (the nearest key the service reads is "
        "Remotehost)",
        "WARNING: unknown key \"MaxSession\" in [Redirection] is ignored (the nearest key the service reads is "
        "MaxSessions)",
        "WARNING: unknown key \"Speed\" in [Redirection] is ignored"}},
      {"quoted values",
       "[Redirection]\nInport=\"18080\"\nRemotehost='127.0.0.20'\n",
       0,
       {"  Inport=18080\n", "  Remotehost=127.0.0.20\n", "OK: the service would relay"}},
      {"a UTF-16LE file",
       Utf16LeFile("[Redirection]\r\nInport=18081\r\nRemotehost=127.0.0.20\r\n"),
       0,
       {"  Inport=18081\n", "  Remotehost=127.0.0.20\n", "  Outport=1801  (default: no key Outport in [Redirection])"}},
      {"the keys beyond the five, absent",
       kGood,
       0,
       {"  Knownnets=  (default: no key Knownnets in [Redirection])\n",
        "  ListenIPv6=0  (default: no key ListenIPv6 in [Redirection])\n",
        "  IdleSeconds=0  (default: no key IdleSeconds in [Redirection])\n",
        "  SendProxy=0  (default: no key SendProxy in [Redirection])\n",
        "  AcceptProxyFrom=  (default: no key AcceptProxyFrom in [Redirection])\n"}},
      {"a PROXY header version", "[Redirection]\nRemotehost=127.0.0.20\nSendProxy=2\n", 0,
       {"  SendProxy=2\n", "OK: the service would relay"}},
      {"a PROXY header version that is none", "[Redirection]\nRemotehost=127.0.0.20\nSendProxy=3\n", 0,
       {"  SendProxy=3\n", "WARNING: SendProxy 3 is not 0, 1 or 2: no PROXY header is sent to the remotes\n"}},
      {"balancers whose own connections are admitted",
       "[Redirection]\nRemotehost=127.0.0.20\nKnownhosts=127.0.0.9\nKnownnets=127.0.0.0/8\n"
       "AcceptProxyFrom=127.0.0.9, 127.1.0.0/16\n",
       0,
       {"  AcceptProxyFrom=127.0.0.9, 127.1.0.0/16\nOK: the service would relay"}},
      {"balancers whose own connections are refused, and an entry that is no network",
       "[Redirection]\nRemotehost=127.0.0.20\nKnownhosts=127.0.0.1\nKnownnets=127.1.0.0/16\n"
       "AcceptProxyFrom=127.0.0.8/31 127.0.0.0/8 lb1\n",
       0,
       {"WARNING: AcceptProxyFrom entry \"127.0.0.8/31\" is not admitted by Knownhosts or Knownnets: its "
        "balancers' own connections (PROXY headers LOCAL or UNKNOWN, such as health checks) are refused\n",
        "WARNING: AcceptProxyFrom entry \"127.0.0.0/8\" is not admitted by Knownhosts or Knownnets",
        "WARNING: AcceptProxyFrom entry \"lb1\" is not a network: it is ignored, and connections from it carry no "
        "header\n",
        "OK: the service would relay"}},
      {"networks alone admit, each entry that is none named",
       "[Redirection]\nRemotehost=127.0.0.20\nKnownhosts=\nKnownnets=127.0.0.1/8, 127.1.0.0/24 a;b\t::1/129,,127.1/16\n"
       "IdleSeconds=300\n",
       0,
       {"  Knownnets=127.0.0.1/8, 127.1.0.0/24 a;b\t::1/129,,127.1/16\n", "  IdleSeconds=300\n",
        "WARNING: Knownnets entry \"127.0.0.1/8\" has host bits set: it stands for 127.0.0.0/8\n",
        "WARNING: Knownnets entry \"a;b\" is not a network: it is ignored\n",
        "WARNING: Knownnets entry \"::1/129\" is not a network: it is ignored\n",
        "WARNING: Knownnets entry \"127.1/16\" is not a network: it is ignored\n", "OK: the service would relay"}},
      {"IPv6 networks without the IPv6 port",
       "[Redirection]\nRemotehost=127.0.0.20\nKnownhosts=\nKnownnets=::1/128 ::ffff:127.0.0.0/104\nListenIPv6=2\n",
       1,
       {"WARNING: ListenIPv6 2 is neither 0 nor 1: no IPv6 port is listened on\n",
        "WARNING: Knownnets entry \"::ffff:127.0.0.0/104\" is IPv4-mapped: IPv4 clients come as IPv4 and only IPv4 "
        "networks admit them\n",
        "WARNING: Knownnets holds IPv6 networks but ListenIPv6 is not 1: no IPv6 client can connect\n",
        "WARNING: Knownhosts holds no IPv4 address: every client is refused\n",
        "ERROR: the service would relay nothing"}},
      {"the IPv6 port without IPv6 networks",
       "[Redirection]\nRemotehost=127.0.0.20\nListenIPv6=1\n",
       0,
       {"  ListenIPv6=1\n",
        "WARNING: ListenIPv6 is 1 but Knownnets holds no IPv6 network: every IPv6 client is refused\n"}},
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
      {"leading zeros",
       "[Redirection]\nRemotehost=0127.0.0.1,127.000.000.002,127.08.0.3:80\nKnownhosts=127.0.0.1\n",
       0,
       {"WARNING: Remotehost entry \"0127.0.0.1\" has the part \"0127\" with a leading zero, which reads as another "
        "number in octal than in decimal (write it without the zero): every attempt at it fails",
        "WARNING: Remotehost entry \"127.08.0.3:80\" has the part \"08\" with a leading zero",
        "OK: the service would relay"}},
      {"Outport 0 beside an entry with its own port",
       "[Redirection]\nOutport=0\nRemotehost=127.0.0.20,127.0.0.21:9000\n",
       0,
       {"WARNING: Outport gives port 0: the entries without a port of their own cannot be reached",
        "OK: the service would relay"}},
      {"two rules, each under a heading with its own origins and keys",
       "[Redirection:web]\nInport=8080\nListenAddress=127.0.0.2\nRemotehost=127.0.0.1:8081\n"
       "[Redirection:rdp]\nInport=3389\nRemotehost=127.0.0.10:3389\nKnownnets=127.0.0.0/24\nMaxsesions=2\n",
       0,
       {"[Redirection:web]\n    Inport=8080\n    Outport=1801  (default: no key Outport in [Redirection:web])\n",
        "    ListenAddress=127.0.0.2\n    LogSessionDetails=0  (default: no key LogSessionDetails in "
        "[Redirection:web])\n    SendProxy=0  (default: no key SendProxy in [Redirection:web])\n"
        "    AcceptProxyFrom=  (default: no key AcceptProxyFrom in [Redirection:web])\n"
        "[Redirection:rdp]\n    Inport=3389\n",
        "    LogSessionDetails=0  (default: no key LogSessionDetails in [Redirection:rdp])\n"
        "    SendProxy=0  (default: no key SendProxy in [Redirection:rdp])\n"
        "    AcceptProxyFrom=  (default: no key AcceptProxyFrom in [Redirection:rdp])\n"
        "WARNING: unknown key \"Maxsesions\" in [Redirection:rdp] is ignored (the nearest key the service reads is "
        "MaxSessions)\n",
        "OK: the service would relay"}},
      {"overlapping rules, a listen address that is none and sections that are no rules",
       "[Redirection:a]\nInport=3389\nRemotehost=127.0.0.10\n[Redirection:b]\nInport=3389\n"
       "ListenAddress=127.0.0.3\nRemotehost=127.0.0.10\n[Redirection:c]\nInport=3390\nListenAddress=127.0.0.x\n"
       "Remotehost=127.0.0.10\n[Redirection:bad name]\n[Redirection:A]\n",
       1,
       {"WARNING: ListenAddress entry \"127.0.0.x\" is not an address: the service will not start\n",
        "WARNING: section [Redirection:bad name] is ignored: \"bad name\" is not a rule name",
        "WARNING: section [Redirection:A] is ignored: the rule A is named by an earlier section, which is the one "
        "read\n",
        "ERROR: [Redirection:c] ListenAddress entry \"127.0.0.x\" is not an address\n",
        "ERROR: [Redirection:a] and [Redirection:b] both listen on 127.0.0.3 port 3389\n",
        "ERROR: the service would not start"}},
      {"a status section",
       "[Redirection]\nRemotehost=127.0.0.10\n[Status]\nPort=9100\nAllow=127.0.0.0/8 nowhere\nAdress=127.0.0.1\n",
       0,
       {"[Status]\n    Port=9100\n    Address=127.0.0.1  (default: no key Address in [Status])\n"
        "    Allow=127.0.0.0/8 nowhere\nWARNING: Allow entry \"nowhere\" is not a network: it is ignored\n"
        "WARNING: unknown key \"Adress\" in [Status] is ignored (the nearest key the service reads is Address)\n",
        "OK: the service would relay"}},
      {"a status address that is none",
       "[Redirection]\nRemotehost=127.0.0.10\n[Status]\nPort=9100\nAddress=localhost\n",
       1,
       {"ERROR: [Status] Address \"localhost\" is not one address\n", "ERROR: the service would not start"}},
      {"a number with a comment after it, more entries than are tried",
       "[Redirection]\nInport=18006 ; the admin's port\nRemotehost=127.0.0.10" + std::string(40, ',') + "\n",
       0,
       {"  Inport=8080  (default: \"18006 ; the admin's port\" is not a number)\n",
        "WARNING: \"18006 ; the admin's port\" is not a number: Inport takes its default 8080\n",
        "WARNING: Remotehost has 41 entries: only the first 32 are tried\n"}},
      {"names looked up as a session would",
       "[Redirection]\nRemotehost=localhost:9000\nResolveNames=1\n",
       0,
       {"(names looked up with the system's resolver, as a session would: DNS queries may leave this machine)\n"}},
      {"a file larger than the reader reads",
       std::string(17 << 20, ';') + "\n[Redirection]\nInport=9000\n",
       1,
       {"is larger than the reader reads: only its first 16 MiB are settings\n",
        "  Inport=8080  (default: no section [Redirection])"}},
      {"one rule of two relays nothing",
       "[Redirection]\nRemotehost=127.0.0.10\n[Redirection:shut]\nInport=9001\nRemotehost=127.0.0.10\n"
       "MaxSessions=0\n",
       1,
       {"[Redirection]\n    Inport=8080  (default: no key Inport in [Redirection])\n", "ERROR: the service would relay nothing for [Redirection:shut]"}},
  };
  // Failed expectations do not stop the loop, so one run shows every case that differs. The trace
  // adds the case's name to each failure, since all cases fail at the same few statements.
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case, with no settings file when `ini` is empty. The log file looked
    // for at the end of the loop therefore belongs to this case's run.
    RelayProcess relay(c.ini);
    std::string out, err;
    EXPECT_EQ(relay.Run({"/CHECK"}, out, err), c.exitCode) << out << err;
    // A passing report goes to standard output, a failing one to standard error.
    const std::string& report = c.exitCode == 0 ? out : err;
    // The report opens with the path of the settings file even when no such file exists, so an
    // admin sees where the service looks.
    EXPECT_NE(report.find("Settings from " + (relay.dir() / "quorvex.ini").string() + "\n"), std::string::npos)
        << report;
    // Finding fragments cannot show that a warning is absent, so the clean file is tested for that
    // separately. The name is compared through a string_view because == on two char pointers would
    // compare addresses, not text.
    if (std::string_view(c.name) == "good file") {
      EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
    }
    for (const std::string& words : c.printed)
      EXPECT_NE(report.find(words), std::string::npos) << words << "\n" << report;
    // The check only reports. Even a run that fails must leave no log file behind.
    EXPECT_FALSE(std::filesystem::exists(relay.logFile())) << "the check wrote the log";
  }
}

// Puts a directory where the settings file belongs. On Linux a directory can be opened for reading
// and only the read fails, so without a test of its own it could pass for an empty file. The exit
// code is 1 because the default Remotehost is a name, which leaves no address to relay to.
TEST(SettingsCheck, ASettingsFileThatIsADirectoryIsNamedSo) {
  RelayProcess relay(std::nullopt);
  std::filesystem::create_directory(relay.dir() / "quorvex.ini");
  std::string out, err;
  EXPECT_EQ(relay.Run({"/CHECK"}, out, err), 1);
  EXPECT_NE(err.find("  Inport=8080  (default: " + (relay.dir() / "quorvex.ini").string() +
                     " is a directory, not a file)"),
            std::string::npos)
      << err;
  // The directory has to be the reason given. "no section" would send the admin looking for a
  // heading in a file that is not there.
  EXPECT_EQ(err.find("no section"), std::string::npos) << err;
}

/// The warning /CHECK gives for a log file it cannot open for appending,
/// up to the system's reason.
std::string LogWarning(const RelayProcess& relay) {
  // Stops after the opening parenthesis so that each caller can append the system's own words for
  // its error, such as "Is a directory" or "Read-only file system".
  return "WARNING: the log file " + relay.logFile().string() + " cannot be opened for appending (";
}

// Tries three states of the log's path in turn: a directory, nothing, and a file with content.
// Only the first draws the warning, and the exit code stays 0 throughout, because a log that
// cannot be written does not keep the service from relaying.
TEST(SettingsCheck, ALogFileThatCannotBeAppendedToIsWarnedAbout) {
  RelayProcess relay(kGood);
  // A directory in the log's place makes opening for appending fail for root as well, so this test
  // needs no special rights and gives the same result under any user.
  std::filesystem::create_directory(relay.logFile());
  std::string out, err;
  EXPECT_EQ(relay.Run({"/CHECK"}, out, err), 0) << err;
  EXPECT_NE(out.find(LogWarning(relay) + "Is a directory): the service would write no line there\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("OK: the service would relay"), std::string::npos) << out;
  // A file already there, and one the first line would create, draw none.
  std::filesystem::remove(relay.logFile());
  // `out` and `err` are used again for each run, so the search for WARNING depends on Run
  // replacing what they held; the warning of the first run would otherwise still be found.
  EXPECT_EQ(relay.Run({"/CHECK"}, out, err), 0);
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  std::ofstream(relay.logFile()) << "kept\r\n";
  EXPECT_EQ(relay.Run({"/CHECK"}, out, err), 0);
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  // The check may try to open the log for appending, but it must neither empty the file nor add to
  // it.
  EXPECT_EQ(ReadFile(relay.logFile()), "kept\r\n");
}

/// The relay's directory read-only in a mount namespace of its own.
bool ALogInAReadOnlyDirectoryIsWarnedAbout() {
  // Gives the process a mount table of its own, which needs root. It cannot be undone by simply
  // returning, so this function has to run in a child process and not in the test's own.
  if (::unshare(CLONE_NEWNS) != 0) return Report(false, "unshare(CLONE_NEWNS)");
  // Mounts are often shared between namespaces, and a new namespace inherits that. Making the
  // whole tree private, MS_REC included, keeps the read-only mount below from spreading to the
  // rest of the system, so it must come before that mount.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Report(false, "private /");
  // Created before the directory turns read-only, while its settings file can still be written.
  RelayProcess relay(kGood);
  TempDir writable;
  // A read-only mount is used rather than permission bits because root, whom this test needs, may
  // write in spite of those.
  if (!MountRelayDirectoryReadOnly(relay, writable.path())) return false;
  std::string out, err;
  const int code = relay.Run({"/CHECK"}, out, err);
  // Results are gathered in `ok` instead of returned at once, so a wrong exit code neither hides
  // what the text shows nor skips the unmount.
  bool ok = Report(code == 0, "exit code " + std::to_string(code) + ": " + err);
  ok &= Report(out.find(LogWarning(relay) + "Read-only file system)") != std::string::npos, out);
  // The unmount stands to the left of && so that it runs even when `ok` is already false. The
  // directory is then writable again before `writable` and `relay` are destroyed.
  return Report(UnmountRelayDirectory(relay), "writable again") && ok;
}

// Skips without root, since the namespace could not be made. The child process takes the changed
// mounts with it when it ends.
TEST(SettingsCheck, ALogInAReadOnlyDirectoryIsWarnedAbout) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  EXPECT_IN_CHILD(ALogInAReadOnlyDirectoryIsWarnedAbout);
}

// Covers both sides of the silent option: exit code 0 with nothing on either stream, and a failing
// report still printed in full. The four spellings also show that options may begin with a dash or
// a slash and that their letter case does not matter.
TEST(SettingsCheck, SilentLeavesOutAPassingReportButNeverAFailingOne) {
  RelayProcess good(kGood);
  std::string out, err;
  EXPECT_EQ(good.Run({"-check", "/SILENT"}, out, err), 0);
  EXPECT_EQ(out + err, "");

  // No settings file at all: the defaults name a remote without an address, so the check has to
  // fail.
  RelayProcess bad(std::nullopt);
  EXPECT_EQ(bad.Run({"/Check", "/silent"}, out, err), 1);
  EXPECT_NE(err.find("ERROR: the service would relay nothing"), std::string::npos) << err;
}

/// In a network namespace of its own whose IPv6 is switched off: the check
/// must say that ListenIPv6=1 gives no IPv6 port here.
bool ListenIPv6WithoutIPv6IsNamed() {
  // A new network namespace starts with nothing but its own loopback interface, so switching IPv6
  // off here leaves the machine's network alone. Like the mount namespace, it stays with the
  // process and calls for a child.
  if (::unshare(CLONE_NEWNET) != 0) return Report(false, "unshare(CLONE_NEWNET)");
  // "all" and "lo" cover the interface that exists, "default" the ones that might be added later.
  // It has to happen before the check runs, which looks at the system as it finds it.
  for (const char* scope : {"all", "default", "lo"})
    std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + scope + "/disable_ipv6") << "1";
  // Knownnets holds an IPv6 network so that the settings agree with each other. Without it the
  // report would also warn that ListenIPv6 has no IPv6 network to admit, and the cause tested here
  // would not stand alone.
  RelayProcess relay("[Redirection]\nRemotehost=127.0.0.20\nListenIPv6=1\nKnownnets=::1/128\n");
  std::string out, err;
  const int code = relay.Run({"/CHECK"}, out, err);
  // The exit code is still 0 because IPv4 clients are served as before. When it differs, && ends
  // the function there and the report's text is not looked at.
  return Report(code == 0, "exit code " + std::to_string(code) + ": " + err) &&
         Report(out.find("WARNING: ListenIPv6 is 1 but this system has no IPv6: only IPv4 clients are served\n") !=
                    std::string::npos,
                out);
}

// Two conditions are needed: root for the namespace, and a kernel with IPv6, since the switches
// written by the child lie under /proc/sys/net/ipv6.
TEST(SettingsCheck, ListenIPv6OnASystemWithoutIPv6IsNamed) {
  SKIP_UNLESS_ROOT("a private network namespace");
  if (!std::filesystem::exists("/proc/sys/net/ipv6")) GTEST_SKIP() << "no IPv6 in this kernel at all";
  EXPECT_IN_CHILD(ListenIPv6WithoutIPv6IsNamed);
}

/// One sample of README: the settings file it shows and the report below it.
struct ReadmeSample {
  std::string ini;
  std::string report;
};

/// The samples README shows as "$ cat .../quorvex.ini" followed by
/// "$ .../quorvex /CHECK", each line of them indented by four blanks.
std::vector<ReadmeSample> ReadmeSamples(const std::string& readme) {
  const std::string indent = "    ";
  std::vector<ReadmeSample> samples;
  std::istringstream lines(readme);
  std::string line;
  enum { Outside, InFile, InReport } where = Outside;
  while (std::getline(lines, line)) {
    if (line == indent + "$ cat /opt/quorvex/quorvex.ini") {
      // The new sample goes in empty and is filled through back(), so text is only ever added
      // after a cat line has been seen.
      samples.push_back({});
      where = InFile;
    } else if (where == InFile && line == indent + "$ /opt/quorvex/quorvex /CHECK") {
      where = InReport;
    } else if (where == InFile) {
      // An empty line is kept, as it may separate sections in the file. Other lines lose their
      // first four characters and must be at least that long, because substr throws when its start
      // lies beyond the end. Only the /CHECK command line ends this part.
      samples.back().ini += (line.empty() ? "" : line.substr(indent.size())) + "\n";
    } else if (where == InReport && line.starts_with(indent)) {
      // Only the README's own indent is removed. A line "      Inport=8080" keeps two of its six
      // blanks, as the report prints it.
      samples.back().report += line.substr(indent.size()) + "\n";
    } else {
      where = Outside;
    }
  }
  return samples;
}

// Compares whole reports for equality, unlike the fragments of the table above, so a changed word,
// order or blank in the check's output fails until the README shows the same.
TEST(SettingsCheck, EveryReportInTheReadmeIsWhatCheckPrintsForItsFile) {
  const std::vector<ReadmeSample> samples = ReadmeSamples(ReadFile(std::string(QUORVEX_SOURCE_DIR) + "/README.md"));
  // Without a lower limit, a README whose samples are no longer recognised would give an empty
  // list, and the loop would pass having compared nothing.
  ASSERT_GE(samples.size(), 3u);
  for (const ReadmeSample& sample : samples) {
    SCOPED_TRACE(sample.ini);
    RelayProcess relay(sample.ini);
    std::string out, err;
    // The exit code is left aside, since the README may show failing files too. Joining both
    // streams gives the report whichever of them it went to.
    relay.Run({"/CHECK"}, out, err);
    std::string report = out + err;
    // The README shows an installed path, the test runs in a directory of its own. Each round
    // replaces the first place still naming that directory, and the loop ends because the
    // replacement does not contain it.
    for (std::size_t at; (at = report.find(relay.dir().string())) != std::string::npos;)
      report.replace(at, relay.dir().string().size(), "/opt/quorvex");
    // ReadmeSamples ends every line with a line feed, the last one included, so the output is
    // brought to the same form.
    if (!report.ends_with("\n")) report += "\n";
    EXPECT_EQ(report, sample.report);
  }
}

// Takes the key names from the tables in settings.h and not from a list kept here, so a key added
// there fails this test until all three documents mention it.
TEST(SettingsDocuments, EveryKeyTheReaderKnowsStandsInTheReadmeTheManualPageAndTheSampleFile) {
  const std::string source = QUORVEX_SOURCE_DIR;
  const std::string readme = ReadFile(source + "/README.md");
  const std::string manual = ReadFile(source + "/docs/quorvex.8");
  const std::string sample = ReadFile(source + "/config/quorvex.ini");
  // An unreadable document is reported here once, instead of as a failure for each key.
  ASSERT_FALSE(readme.empty() || manual.empty() || sample.empty());
  std::vector<std::string_view> keys;
  for (const SettingKey& key : SettingKeys) keys.push_back(key.name);
  // The keys of [Status] are kept in a separate table of plain names, so they are joined to those
  // of the rules here.
  keys.insert(keys.end(), std::begin(StatusKeys), std::end(StatusKeys));
  for (std::string_view key : keys) {
    const std::string name(key);
    // A row of a key table in the README, a tagged paragraph in the manual
    // page (".BR Key" or ".B Key"), and the key, set or commented out, in
    // the sample.
    EXPECT_NE(readme.find("| `" + name + "` |"), std::string::npos) << name << " is not in a README table";
    // The blank or line feed after the name is part of the search, so a key whose name merely
    // begins another's, as Port would begin Ports, does not count as documented.
    const bool inManual = manual.find(".BR " + name + " ") != std::string::npos ||
                          manual.find(".B " + name + "\n") != std::string::npos;
    EXPECT_TRUE(inManual) << name << " is not in docs/quorvex.8";
    // The line feed before the name ties the match to the start of a line, so a mention inside a
    // sentence is not enough. It also means that a key on the file's very first line would not be
    // found.
    const bool inSample = sample.find("\n" + name + "=") != std::string::npos ||
                          sample.find("\n;" + name + "=") != std::string::npos;
    EXPECT_TRUE(inSample) << name << " is not in config/quorvex.ini";
  }
}

// Searches the sources for string literals that look like log lines and wants each of them in the
// README's table. A new message therefore fails the test until it is described there.
TEST(LogDocuments, EveryLineTheRelayWritesStandsInTheReadmesTableOfLines) {
  const std::filesystem::path source = QUORVEX_SOURCE_DIR;
  const std::string readme = ReadFile(source / "README.md");
  const std::size_t table = readme.find("Every line the relay can write");
  ASSERT_NE(table, std::string::npos);
  // Cuts out the stretch from the introducing sentence to the first empty line after the table's
  // heading, so a message quoted elsewhere in the README does not count. Were the heading missing,
  // the searches would give npos and the stretch would run to the end of the README.
  const std::string lines = readme.substr(table, readme.find("\n\n", readme.find("| line | when |", table)) - table);
  // The texts of the log's lines stand in the relay and the service; the
  // settings check's report has words of its own.
  const std::regex literal(R"re("((SUCCESS|ERROR|WARNING): [^"]*|TCP Quorvex[^"]*)")re");
  // Counts the texts compared, so that a scan which matches nothing cannot pass.
  int found = 0;
  for (const char* folder : {"src/relay", "src/service", "src/log"}) {
    // Lists only what lies directly in the folder; sources in a subfolder would not be scanned.
    for (const auto& entry : std::filesystem::directory_iterator(source / folder)) {
      const std::string name = entry.path().filename().string();
      // Headers are passed over, and so is any source with "check" in its name, whose messages
      // belong to the report and not to the log.
      if (entry.path().extension() != ".cpp" || name.find("check") != std::string::npos) continue;
      const std::string text = ReadFile(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it) {
        // Group 1 is the literal without its quotes. From "WARNING: Access denied from IP = " the
        // trimming below leaves "WARNING: Access denied from IP", which the README can continue
        // with a placeholder of its choice.
        std::string line = (*it)[1];
        // What follows the fixed text (an address, a reason) varies.
        while (!line.empty() && (line.back() == ' ' || line.back() == ':' || line.back() == '=')) line.pop_back();
        // A literal that is only a prefix, such as "WARNING: ", is trimmed to the bare word. That
        // would match nearly any row and prove nothing, so it is neither compared nor counted.
        if (line == "ERROR" || line == "WARNING" || line == "SUCCESS") continue;
        ++found;
        // The backtick in front requires the text to open a code span in the table, not to turn up
        // in the middle of an explanation.
        EXPECT_NE(lines.find("`" + line), std::string::npos) << line << " (" << name << ") is not in the README";
      }
    }
  }
  EXPECT_GT(found, 0) << "no line texts found: the scan looks in the wrong place";
}

}  // namespace
}  // namespace quorvex::testing
