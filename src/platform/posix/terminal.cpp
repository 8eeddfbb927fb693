#include "platform/terminal.h"

#include <cerrno>
#include <unistd.h>

namespace quorvex {

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void WriteStandardError(std::string_view text) {
  // Straight to the descriptor, never through stdio's buffer: lines from
  // several threads must each arrive whole, and at once.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quorvex
