#pragma once

#include <string>

namespace quorvex {

/// Directory of the running executable, ending in its path separator.
std::string ExecutableDirectory();

/// Full path of the running executable.
std::string ExecutablePath();

/// Appends `bytes` to the file in one write, creating the file when it does
/// not exist. Other programs may read the file meanwhile but not write it.
/// False when the file cannot be opened or written.
bool AppendToFile(const std::string& path, const std::string& bytes);

}  // namespace quorvex
