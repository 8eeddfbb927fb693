// The version resource of the built quorvex.exe, read as Explorer's
// Properties reads it: through the version API.

#include "platform/win32/windows_headers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(VersionResource, TheExecutableCarriesTheProjectsVersionAndName) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(QUORVEX_EXE, &ignored);
  ASSERT_GT(size, 0u) << QUORVEX_EXE << ": error " << ::GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoA(QUORVEX_EXE, 0, size, info.data())) << ::GetLastError();

  // VerQueryValueA hands back pointers into `info`, so the buffer must outlive them and nothing is
  // freed separately.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The major number sits in the high 16 bits and the minor in the low, so 1.2 would be
  // 0x00010002.
  EXPECT_EQ(fixed->dwFileVersionMS, (DWORD{QUORVEX_VERSION_MAJOR} << 16) | QUORVEX_VERSION_MINOR);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwFileType, DWORD{VFT_APP});

  auto text = [&](const char* name) {
    char* value = nullptr;
    UINT chars = 0;
    // The block name is part of the lookup path, so strings stored under another language or code
    // page would not be found.
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    // A missing string becomes "(none)", so the comparison below fails with readable text instead
    // of reading through a null pointer.
    if (!::VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &chars) || chars == 0)
      return std::string("(none)");
    return std::string(value);
  };
  EXPECT_EQ(text("ProductName"), "Quorvex");
  EXPECT_EQ(text("CompanyName"), "Quorvex");
  EXPECT_EQ(text("FileVersion"), QUORVEX_VERSION);
  EXPECT_EQ(text("ProductVersion"), QUORVEX_VERSION);
  EXPECT_EQ(text("OriginalFilename"), "quorvex.exe");
}

}  // namespace
