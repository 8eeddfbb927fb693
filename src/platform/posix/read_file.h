#pragma once
// A small file read whole, with plain system calls.

#include <cstddef>
#include <optional>
#include <string>

namespace quorvex {

/// The content of `path`, at most `mostBytes` of it; nothing, with errno
/// set, when it cannot be opened or read (a directory cannot be read).
std::optional<std::string> ReadFileUpTo(const std::string& path, std::size_t mostBytes);

}  // namespace quorvex
