#pragma once
// /STATUS: the table of the running service, asked of its status port.

#include "service/status_server.h"

#include <string>

namespace quorvex {

/// How long /STATUS waits for the connection and the whole answer.
inline constexpr int StatusClientTimeoutMs = 5000;

/// Asks the status port `settings` name (read from `iniPath`) for its
/// table. True with the table in `text`; false with `text` saying plainly
/// why not: no port set, nothing answers, or an answer that is no table.
bool FetchStatusTable(const StatusSettings& settings, const std::string& iniPath, std::string& text);

}  // namespace quorvex
