/*
 * Turns one ServiceStatus snapshot into the two texts the status port answers with: MetricsText
 * for a program that collects figures, StatusTable for a person. Both only read the snapshot and
 * append to a single string, so they share no state. Small helpers build the pieces: Family opens
 * a metric, Sample adds one line to it, Padded and Seconds shape the table's cells. Sample writes
 * labels exactly as given, so free text such as a rule's label or a remote entry has to pass
 * through Escaped before it gets there.
 */
#include "service/status_text.h"

#include <cstdio>

namespace quorvex {
namespace {

/// A label value as the text format writes it: backslash, quote and line
/// feed escaped.
std::string Escaped(std::string_view value) {
  // Builds a new string rather than replacing in place, so a backslash it adds is never escaped
  // again. The value a"b becomes a\"b, and a line feed becomes the two characters \n, which keeps
  // a sample on its one line.
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

/// One metric's help and type lines.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  // Call it once per metric and before the metric's first Sample, because the text format allows a
  // name only one HELP and one TYPE line. The help text goes out unescaped, so it must hold no
  // line feed or backslash.
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// `labels` is the finished text between the braces, its values already escaped; when it is empty
// the braces are left out too. Name quorvex_bytes_total, labels rule="Redirection",from="client"
// and value 5 give quorvex_bytes_total{rule="Redirection",from="client"} 5.
void Sample(std::string& out, const char* name, const std::string& labels, const std::string& value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += " " + value + "\n";
}

// Comes first in the per-rule samples; callers append further labels with a leading comma of their
// own.
std::string RuleLabel(const RuleStatus& rule) { return "rule=\"" + Escaped(rule.label) + "\""; }

// Rounds to three decimals: 12.3456 gives 12.346. snprintf stops at the buffer's size and ends the
// text, so a huge number would be cut short rather than overflow.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

/// A column of the table, padded on the right to `width`.
std::string Padded(std::string text, std::size_t width) {
  // Text of `width` characters or more is kept whole and shifts the columns after it. The test
  // also keeps the unsigned subtraction from wrapping.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

// Without a default case, a compiler that warns about unhandled enumerators points at a new result
// that has no word here. MetricsText casts 0 to StatusResultCount - 1 into this type, so the
// enumerators must stay numbered from 0 without gaps.
std::string_view StatusResultName(StatusResult result) {
  switch (result) {
    case StatusResult::Served: return "served";
    case StatusResult::NotFound: return "not_found";
    case StatusResult::MethodNotAllowed: return "method_not_allowed";
    case StatusResult::TooLarge: return "too_large";
    case StatusResult::Malformed: return "malformed";
    case StatusResult::TimedOut: return "timed_out";
    case StatusResult::Refused: return "refused";
  }
  return "malformed";
}

// Walks the rules once per metric instead of once overall, because the text format wants all lines
// of a metric in one group. With no rules, the HELP and TYPE lines are still written.
std::string MetricsText(const ServiceStatus& status) {
  std::string out;
  Family(out, "quorvex_info", "gauge", "The relay's version.");
  // The version travels in the label; the sample's value is a constant 1.
  Sample(out, "quorvex_info", "version=\"" + Escaped(status.version) + "\"", "1");
  Family(out, "quorvex_start_time_seconds", "gauge", "When the service started, in seconds since the epoch.");
  Sample(out, "quorvex_start_time_seconds", "", std::to_string(status.startTimeSeconds));
  Family(out, "quorvex_reloads_total", "counter", "Reloads of the settings, by result.");
  Sample(out, "quorvex_reloads_total", "result=\"succeeded\"", std::to_string(status.reloadsSucceeded));
  Sample(out, "quorvex_reloads_total", "result=\"failed\"", std::to_string(status.reloadsFailed));
  Family(out, "quorvex_status_requests_total", "counter", "Requests to this status port, by result.");
  // Results that have not occurred are written as 0, so their series exist from the first answer
  // on.
  for (std::size_t r = 0; r < StatusResultCount; ++r) {
    Sample(out, "quorvex_status_requests_total",
           "result=\"" + std::string(StatusResultName(static_cast<StatusResult>(r))) + "\"",
           std::to_string(status.statusRequests[r]));
  }

  Family(out, "quorvex_sessions_live", "gauge", "Sessions live now.");
  for (const RuleStatus& rule : status.rules)
    Sample(out, "quorvex_sessions_live", RuleLabel(rule), std::to_string(rule.activeSessions));
  Family(out, "quorvex_sessions_limit", "gauge", "The rule's MaxSessions.");
  for (const RuleStatus& rule : status.rules)
    Sample(out, "quorvex_sessions_limit", RuleLabel(rule), std::to_string(rule.maxSessions));
  Family(out, "quorvex_sessions_admitted_total", "counter", "Clients admitted.");
  for (const RuleStatus& rule : status.rules)
    Sample(out, "quorvex_sessions_admitted_total", RuleLabel(rule), std::to_string(rule.figures.admitted));
  Family(out, "quorvex_refusals_total", "counter", "Clients refused, by reason.");
  for (const RuleStatus& rule : status.rules) {
    // The two reasons add up to the `refused` column of StatusTable.
    Sample(out, "quorvex_refusals_total", RuleLabel(rule) + ",reason=\"admission\"",
           std::to_string(rule.figures.refusedAdmission));
    Sample(out, "quorvex_refusals_total", RuleLabel(rule) + ",reason=\"limit\"",
           std::to_string(rule.figures.refusedLimit));
  }
  Family(out, "quorvex_session_ends_total", "counter", "Sessions ended, by what ended them.");
  for (const RuleStatus& rule : status.rules) {
    for (std::size_t e = 0; e < SessionEndCount; ++e) {
      Sample(out, "quorvex_session_ends_total",
             RuleLabel(rule) + ",cause=\"" + std::string(SessionEndName(static_cast<SessionEnd>(e))) + "\"",
             std::to_string(rule.figures.ends[e]));
    }
  }
  Family(out, "quorvex_bytes_total", "counter", "Bytes relayed, counted as they move, by where they came from.");
  for (const RuleStatus& rule : status.rules) {
    Sample(out, "quorvex_bytes_total", RuleLabel(rule) + ",from=\"client\"", std::to_string(rule.figures.fromClient));
    Sample(out, "quorvex_bytes_total", RuleLabel(rule) + ",from=\"remote\"", std::to_string(rule.figures.fromRemote));
  }
  Family(out, "quorvex_connect_attempts_total", "counter", "Attempts at each remote entry, by result.");
  for (const RuleStatus& rule : status.rules) {
    for (const auto& [index, counts] : rule.figures.attempts) {
      // An index beyond the entries as written falls back to its position counted from 1: index 2
      // with two entries gives the label "3".
      const std::string entry = index < rule.entries.size() ? rule.entries[index] : std::to_string(index + 1);
      for (std::size_t r = 0; r < AttemptResultCount; ++r) {
        Sample(out, "quorvex_connect_attempts_total",
               RuleLabel(rule) + ",entry=\"" + Escaped(entry) + "\",result=\"" +
                   std::string(AttemptResultName(static_cast<AttemptResult>(r))) + "\"",
               std::to_string(counts[r]));
      }
    }
  }
  return out;
}

std::string StatusTable(const ServiceStatus& status) {
  std::string out = "Quorvex " + status.version + ", up " + Seconds(status.upSeconds) + " s, " +
                    std::to_string(status.reloadsSucceeded) + " reloads (" + std::to_string(status.reloadsFailed) +
                    " refused)\n\n";
  out += Padded("rule", 26) + Padded("live", 7) + Padded("limit", 7) + Padded("admitted", 10) +
         Padded("refused", 9) + Padded("from client", 15) + "from remote\n";
  // Counts the sessions listed in the figures, not activeSessions, so the total agrees with the
  // number of session rows printed below it.
  std::size_t live = 0;
  for (const RuleStatus& rule : status.rules) {
    const auto& f = rule.figures;
    out += Padded(rule.label, 26) + Padded(std::to_string(rule.activeSessions), 7) +
           Padded(std::to_string(rule.maxSessions), 7) + Padded(std::to_string(f.admitted), 10) +
           Padded(std::to_string(f.refusedAdmission + f.refusedLimit), 9) + Padded(std::to_string(f.fromClient), 15) +
           std::to_string(f.fromRemote) + "\n";
    live += f.live.size();
  }
  out += "\n" + std::to_string(live) + (live == 1 ? " session" : " sessions") + " live\n";
  // With nobody connected the text ends here, without the heading of an empty session table.
  if (live == 0) return out;
  out += Padded("rule", 26) + Padded("client", 24) + Padded("remote", 28) + Padded("age s", 12) +
         Padded("from client", 15) + "from remote\n";
  for (const RuleStatus& rule : status.rules) {
    for (const SessionView& session : rule.figures.live) {
      const bool v6 = session.clientAddress.find(':') != std::string::npos;
      const std::string client = (v6 ? "[" + session.clientAddress + "]" : session.clientAddress) + ":" +
                                 std::to_string(session.clientPort);
      out += Padded(rule.label, 26) + Padded(client, 24) + Padded(session.remote.empty() ? "-" : session.remote, 28) +
             Padded(Seconds(session.ageSeconds), 12) + Padded(std::to_string(session.fromClient), 15) +
             std::to_string(session.fromRemote) + "\n";
    }
  }
  return out;
}

}  // namespace quorvex
