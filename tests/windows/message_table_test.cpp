// The message table of the built quorvex.exe, read as the Event Viewer
// reads it: the executable loaded as data, message 0 formatted with the
// entry's one string.

#include "platform/win32/windows_headers.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct LoadedAsData {
  explicit LoadedAsData(const char* path) : module(::LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~LoadedAsData() {
    if (module != nullptr) ::FreeLibrary(module);
  }
  HMODULE module;
};

TEST(MessageTable, EventIdZeroGivesBackItsOneStringForEveryEntry) {
  LoadedAsData exe(QUORVEX_EXE);
  ASSERT_NE(exe.module, nullptr) << QUORVEX_EXE << ": error " << ::GetLastError();
  EXPECT_NE(::FindResourceA(exe.module, MAKEINTRESOURCEA(1), RT_MESSAGETABLE), nullptr);
  // What the service writes: each type's kind of text, and one with the
  // characters a message text could take for its own.
  const char* entries[] = {"SUCCESS: Quorvex V1.00 started", "WARNING: Access denied from IP = 127.0.0.2",
                           "ERROR: FATAL Cannot connect to all servers", "TCP Quorvex V1.00 was stopped",
                           "100% of %1 and %0 stay as they are."};
  for (const char* entry : entries) {
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(entry)};
    char buffer[512] = {};
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, exe.module, 0, 0,
                                    buffer, sizeof buffer, reinterpret_cast<va_list*>(inserts));
    EXPECT_EQ(std::string(buffer, length), entry) << "error " << ::GetLastError();
  }
}

}  // namespace
