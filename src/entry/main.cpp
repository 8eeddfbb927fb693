// Program entry: creates the one service object and hands control to the
// host, which installs, uninstalls or runs the service.

#include "entry/command_line.h"
#include "platform/clock.h"
#include "platform/service_host.h"
#include "service/quorvex_srv.h"
#include "service/settings_check.h"
#include "service/status_client.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace quorvex;
  // First of all: a stop that comes while the program starts is then taken
  // by the service's stop, instead of ending the process unlogged.
  BlockStopSignals();
  // The locale's formats are those in force when the process starts.
  LocaleTimeFormats();

  static TQuorvexSrv QuorvexSrv;
  ServiceDefinition service = QuorvexSrv.Definition();

  ServiceSwitches switches = ParseServiceSwitches(std::vector<std::string_view>(argv + 1, argv + argc));
  // An argument that is not ours is a mistake: it must not start a second
  // relay beside the service, nor write a line into its log.
  if (switches.unknown) {
    ReportOutcome("quorvex: \"" + *switches.unknown + "\" is not a switch of quorvex.\n" + UsageText(), false);
    EndProcess(2);
  }
  if (switches.help || switches.version) {
    ReportOutcome(switches.help ? UsageText() : VersionText(), true);
    EndProcess(0);
  }
  // The check comes first and does nothing else, so that it can be run at
  // any time without touching the registration, the log or the event log.
  if (switches.check) {
    SettingsCheck check = CheckSettings(SettingsFilePath());
    if (!check.wouldRelay || !switches.silent) ReportOutcome(FormatSettingsCheck(check), check.wouldRelay);
    EndProcess(check.wouldRelay ? 0 : 1);
  }
  // Like the check, it only reads: the settings, then the service's port.
  if (switches.status) {
    std::string text;
    const bool answered = FetchStatusTable(ReadStatusSettings(SettingsFilePath()), SettingsFilePath(), text);
    if (!answered || !switches.silent) ReportOutcome(text, answered);
    EndProcess(answered ? 0 : 1);
  }
  if (switches.reload && !switches.install && !switches.uninstall) {
    std::string message;
    const bool ok = ReloadService(service, message);
    if (!ok || !switches.silent) ReportOutcome(message, ok);
    EndProcess(ok ? 0 : 1);
  }
  if (switches.install || switches.uninstall) {
    std::string message;
    bool ok = switches.install ? InstallService(service, message) : UninstallService(service, message);
    if (!ok || !switches.silent) ReportOutcome(message, ok);
    EndProcess(ok ? 0 : 1);
  }

  EndProcess(RunService(service));
}
