#pragma once
// The settings check's look at the log file: whether the service could
// append its lines there now.

#include <optional>
#include <string>

namespace quorvex {

/// A warning when the log file at `path` cannot be opened for appending
/// (the service would then write no line there); nothing when it can.
/// Leaves no file behind.
std::optional<std::string> LogFileWarning(const std::string& path);

}  // namespace quorvex
