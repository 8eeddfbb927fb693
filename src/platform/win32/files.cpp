#include "platform/files.h"

#include "platform/win32/windows_headers.h"

namespace quorvex {

std::string ExecutablePath() {
  // Paths may be longer than MAX_PATH; the call cuts the name short (and
  // fills the buffer) when the buffer is too small.
  std::string path(MAX_PATH, '\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::string ExecutableDirectory() {
  std::string path = ExecutablePath();
  return path.substr(0, path.find_last_of("\\/") + 1);
}

bool AppendToFile(const std::string& path, const std::string& bytes) {
  // FILE_APPEND_DATA alone makes every write land at the end of the file;
  // readers may share it, writers may not.
  HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  win32::ScopedKernelHandle owner(file);
  DWORD written = 0;
  BOOL ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  return ok && written == bytes.size();
}

}  // namespace quorvex
