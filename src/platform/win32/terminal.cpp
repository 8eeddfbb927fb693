#include "platform/terminal.h"

#include "platform/win32/windows_headers.h"

namespace quorvex {

bool StandardErrorIsTerminal() {
  HANDLE stream = ::GetStdHandle(STD_ERROR_HANDLE);
  return stream != nullptr && stream != INVALID_HANDLE_VALUE && ::GetFileType(stream) == FILE_TYPE_CHAR;
}

void WriteStandardError(std::string_view text) {
  // A service has no standard error at all; the handle is then empty.
  HANDLE stream = ::GetStdHandle(STD_ERROR_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
      return;
    text.remove_prefix(written);
  }
}

}  // namespace quorvex
