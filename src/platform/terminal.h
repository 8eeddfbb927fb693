#pragma once
// The program's standard error stream, for what a person watching a
// foreground run should see.

#include <string_view>

namespace quorvex {

/// Whether standard error is a terminal (on Win32, a console).
bool StandardErrorIsTerminal();

/// Writes `text` to standard error as it stands, in one write where the
/// system allows. Failures are silent: there is nobody to tell.
void WriteStandardError(std::string_view text);

}  // namespace quorvex
