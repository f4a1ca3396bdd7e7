/*
 * Runs the module calls against the system's math library, the test program itself and paths that
 * cannot load. The checks cover handles, lookups, error codes and path truncation.
 */
#include "platform/win32/module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Widens byte by byte, which is right for ASCII only. Its address also serves below as a place
// inside the executable.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(Modules, LoadLibraryGivesTheBaseAndGetProcAddressFindsExports) {
  HMODULE m = LoadLibraryW(u"libm.so.6");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetModuleHandleW(u"libm.so.6"), m);
  EXPECT_NE(GetProcAddress(m, "cos"), nullptr);
  EXPECT_EQ(GetProcAddress(m, "no_such_export_here"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  WCHAR path[512];
  DWORD n = GetModuleFileNameW(m, path, 512);
  EXPECT_GT(n, 0u);
  EXPECT_TRUE(FreeLibrary(m));
}

TEST(Modules, MissingAndInvalidFilesGiveTheWindowsCodes) {
  EXPECT_EQ(LoadLibraryW(u"/nonexistent/folder/libnothing.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // This file exists but is no shared object, so it passes the path checks and fails in dlopen,
  // unlike the missing path above.
  EXPECT_EQ(LoadLibraryW(u"/etc/hostname"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));
}

TEST(Modules, TheExecutableIsTheNullModuleAndHasAPath) {
  HMODULE exe = GetModuleHandleW(nullptr);
  ASSERT_NE(exe, nullptr);
  WCHAR path[1024];
  DWORD n = GetModuleFileNameW(nullptr, path, 1024);
  ASSERT_GT(n, 0u);
  std::u16string p(path, n);
  EXPECT_NE(p.find(u"platform_win32_tests"), std::u16string::npos);
  WCHAR tiny[4];
  // Four units hold three characters and the terminator; a result equal to the size signals the
  // cut.
  EXPECT_EQ(GetModuleFileNameW(nullptr, tiny, 4), 4u);
  EXPECT_EQ(tiny[3], 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  HMODULE fromAddr = nullptr;
  EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&Wide), &fromAddr));
  EXPECT_EQ(fromAddr, exe);
}

}  // namespace
