#pragma once
// What the status port answers: the service's figures as Prometheus text
// (format 0.0.4) and as a table an admin reads in a terminal.

#include "relay/session_record.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// How a request to the status port ended.
enum class StatusResult { Served, NotFound, MethodNotAllowed, TooLarge, Malformed, TimedOut, Refused };
inline constexpr std::size_t StatusResultCount = 7;
std::string_view StatusResultName(StatusResult result);

/// One rule as the status port shows it.
struct RuleStatus {
  std::string label;                 ///< "Redirection" or "Redirection:NAME"
  std::int32_t maxSessions = 0;
  std::int32_t activeSessions = 0;
  std::vector<std::string> entries;  ///< the remote entries as written, by index
  RuleActivity::Figures figures;
};

/// The service as the status port shows it.
struct ServiceStatus {
  std::string version;
  std::int64_t startTimeSeconds = 0;  ///< since the epoch
  double upSeconds = 0;
  std::uint64_t reloadsSucceeded = 0;
  std::uint64_t reloadsFailed = 0;
  std::array<std::uint64_t, StatusResultCount> statusRequests{};
  std::vector<RuleStatus> rules;
};

/// The figures in the Prometheus text format, version 0.0.4.
std::string MetricsText(const ServiceStatus& status);

/// The figures as plain text: one line per rule, then one per live session.
std::string StatusTable(const ServiceStatus& status);

}  // namespace quorvex
