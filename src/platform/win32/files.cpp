#include "platform/files.h"

#include "platform/event_log.h"
#include "platform/win32/windows_headers.h"

namespace quorvex {

// Windows sets no limit of this kind on sockets or handles.
DescriptorLimitRaise RaiseDescriptorLimit() { return {}; }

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

namespace {

/// Cuts the file back to `length` bytes. The append handle cannot do it
/// (FILE_APPEND_DATA alone has no right to move the end), so a handle of
/// its own does, once the append handle is closed.
void CutBack(const std::string& path, LARGE_INTEGER length) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  win32::ScopedKernelHandle owner(file);
  if (::SetFilePointerEx(file, length, nullptr, FILE_BEGIN)) ::SetEndOfFile(file);
}

}  // namespace

// The file admits one writer at a time, so it is opened only once the
// caller lets this line through.
AppendingFile::AppendingFile(const std::string& path) : path_(path) {}

AppendingFile::~AppendingFile() = default;

bool AppendingFile::Append(const std::string& bytes) {
  const std::string& path = path_;
  LARGE_INTEGER before{};
  bool whole = false;
  bool cut = false;
  {
    // FILE_APPEND_DATA alone makes every write land at the end of the file;
    // readers may share it, writers may not.
    HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      failure_ = ::GetLastError();
      return false;
    }
    win32::ScopedKernelHandle owner(file);
    bool sized = ::GetFileSizeEx(file, &before) != 0;
    DWORD written = 0;
    BOOL ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    whole = ok && written == bytes.size();
    // A write cut short sets no error; the next one would say why.
    failure_ = whole ? 0 : ok ? ERROR_DISK_FULL : ::GetLastError();
    // A line cut short (disk full) would have the next line glued to it;
    // the caller holds the log guard, so nothing of ours follows it yet.
    cut = !whole && written > 0 && sized;
  }
  if (cut) CutBack(path, before);
  return whole;
}

std::string AppendingFile::FailureReason() const {
  return failure_ == 0 ? std::string() : win32::SystemErrorText(static_cast<DWORD>(failure_));
}

std::string AppendProblem(const std::string& path) {
  HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    win32::ScopedKernelHandle owner(file);
    return {};
  }
  const DWORD error = ::GetLastError();
  // The service holds the file only while it writes a line.
  if (error == ERROR_SHARING_VIOLATION) return {};
  if (error != ERROR_FILE_NOT_FOUND) return win32::SystemErrorText(error);
  // No file yet: one made where the first line would make it, and gone
  // again when its handle is closed.
  HANDLE probe = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return win32::SystemErrorText(::GetLastError());
  win32::ScopedKernelHandle owner(probe);
  return {};
}

void ReportUnwritableLog(const std::string& path, const std::string& reason) {
  WriteEventLogEntry(EventType::Error, "ERROR: Cannot write the log file " + path + ": " + reason +
                                           "; its lines go to the event log only");
}

}  // namespace quorvex
