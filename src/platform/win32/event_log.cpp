#include "platform/event_log.h"

#include "platform/win32/windows_headers.h"

#include <mutex>

namespace quorvex {
namespace {

const char* const kEventSource = "QuorvexSrv";

struct EventSource {
  std::mutex mutex;
  HANDLE handle = nullptr;
};

EventSource& Source() {
  static auto* source = new EventSource;  // never destroyed: sessions may log at exit
  return *source;
}

}  // namespace

void WriteEventLogEntry(EventType type, const std::string& message) {
  EventSource& source = Source();
  std::lock_guard lock(source.mutex);
  // Opened on the first entry and tried again with every entry while the
  // system refuses it.
  if (source.handle == nullptr) source.handle = ::RegisterEventSourceA(nullptr, kEventSource);
  if (source.handle == nullptr) return;
  const char* strings[] = {message.c_str()};
  ::ReportEventA(source.handle, static_cast<WORD>(type), 0, 0, nullptr, 1, 0, strings, nullptr);
}

}  // namespace quorvex
