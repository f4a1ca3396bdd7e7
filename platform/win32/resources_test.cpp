/*
 * Checks resource lookups in the running program, in a module opened as data and in the same
 * module loaded, then reads version numbers from files. The expected bytes come from the test data
 * files. An environment variable, QEL_RESOURCE_MODULE_RAN, shows whether the module's code has
 * run, so tests clear it before opening the file.
 */
#include "platform/win32/resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32/files.h"
#include "platform/win32/module.h"

namespace {

// Opened in binary mode so the bytes compare exactly with the resource.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Takes the find, load, lock and size steps in order. Failures come back as marker strings, so a
// test can compare the result directly and then check GetLastError.
std::string ResourceBytes(HMODULE m, LPCWSTR name, LPCWSTR type) {
  HRSRC r = FindResourceW(m, name, type);
  if (!r) return "<none>";
  HGLOBAL g = LoadResource(m, r);
  const void* p = LockResource(g);
  if (!p) return "<unlocked>";
  return std::string(static_cast<const char*>(p), SizeofResource(m, r));
}

const std::u16string kModule = qel_platform::FromNativePath(QEL_RESOURCE_MODULE);

TEST(Resources, TheProgramReadsItsOwnTableByNumberAndByName) {
  const std::string page = Slurp(std::string(QEL_TESTDATA_DIR) + "/page.html");
  const std::string archive = Slurp(std::string(QEL_TESTDATA_DIR) + "/archive.bin");
  HMODULE self = GetModuleHandleW(nullptr);
  EXPECT_EQ(ResourceBytes(self, MAKEINTRESOURCEW(109), RT_HTML), page);
  // A null module stands for the program itself, and "#109" and "#23" for the numbers 109 and 23.
  EXPECT_EQ(ResourceBytes(nullptr, u"#109", u"#23"), page);
  EXPECT_EQ(ResourceBytes(self, u"named", RT_RCDATA), archive);  // names compare without case
  // The program does have an RT_HTML resource, number 109, so the error must name the missing name
  // and not the type.
  EXPECT_EQ(ResourceBytes(self, MAKEINTRESOURCEW(107), RT_HTML), "<none>");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(ResourceBytes(self, MAKEINTRESOURCEW(109), u"UNKNOWN_TYPE"), "<none>");
}

TEST(Resources, ALoadedModuleAndTheSameFileAsDataGiveTheSameBytes) {
  const std::string page = Slurp(std::string(QEL_TESTDATA_DIR) + "/page.html");
  const std::string archive = Slurp(std::string(QEL_TESTDATA_DIR) + "/archive.bin");

  // Cleared first, so that finding it set later proves the module's code ran.
  unsetenv("QEL_RESOURCE_MODULE_RAN");
  HMODULE data = LoadLibraryExW(kModule.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(getenv("QEL_RESOURCE_MODULE_RAN"), nullptr) << "a data file must not run";
  EXPECT_EQ(GetModuleHandleW(u"libqel_resource_module.so"), nullptr) << "nor count as loaded";
  EXPECT_EQ(ResourceBytes(data, MAKEINTRESOURCEW(107), RT_HTML), page);
  EXPECT_EQ(ResourceBytes(data, MAKEINTRESOURCEW(110), u"UCDC_DEFCOPY"), archive);
  EXPECT_EQ(GetProcAddress(data, "ResourceModuleAnswer"), nullptr);
  EXPECT_TRUE(FreeLibrary(data));
  // The first call dropped the mapping from the table, so there is nothing left to free.
  EXPECT_FALSE(FreeLibrary(data));

  // The same file, now loaded for real: its section is read at the load address instead of the
  // file offset.
  HMODULE loaded = LoadLibraryW(kModule.c_str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(getenv("QEL_RESOURCE_MODULE_RAN"), nullptr);
  EXPECT_EQ(ResourceBytes(loaded, MAKEINTRESOURCEW(107), RT_HTML), page);
  EXPECT_EQ(ResourceBytes(loaded, MAKEINTRESOURCEW(110), u"ucdc_defcopy"), archive);
  EXPECT_TRUE(FreeLibrary(loaded));
}

TEST(Resources, DataFileLoadOfMissingOrForeignFilesFails) {
  EXPECT_EQ(LoadLibraryExW(u"/nonexistent/lib.so", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The file exists but is not ELF, which has to give a different error from a missing file.
  const std::u16string notElf = qel_platform::FromNativePath(std::string(QEL_TESTDATA_DIR) + "/page.html");
  EXPECT_EQ(LoadLibraryExW(notElf.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

// Follows the usual sequence of size, data and query, and returns 0 if a step fails. handle starts
// at 7 to show that the size call resets it.
std::uint64_t FileVersion(const std::u16string& path) {
  DWORD handle = 7;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  if (size == 0) return 0;
  std::string block(size, '\0');
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return 0;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &len)) return 0;
  EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(info->dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
  // Packs four 16-bit parts into one number, with the MS half on top.
  return (std::uint64_t(info->dwFileVersionMS) << 32) | info->dwFileVersionLS;
}

TEST(Resources, FileVersionsReadFromFilesWithoutLoadingThem) {
  unsetenv("QEL_RESOURCE_MODULE_RAN");
  // Version 2.5.300.4000: the MS half holds 2 and 5, the LS half 300 and 4000.
  EXPECT_EQ(FileVersion(kModule), (2ull << 48) | (5ull << 32) | (300ull << 16) | 4000ull);
  EXPECT_EQ(getenv("QEL_RESOURCE_MODULE_RAN"), nullptr);
  // The test program carries its own version, 1.2.3.4.
  EXPECT_EQ(FileVersion(u"/proc/self/exe"), (1ull << 48) | (2ull << 32) | (3ull << 16) | 4ull);
  // Backslashes read as separators.
  std::u16string back = kModule;
  for (auto& c : back)
    if (c == u'/') c = u'\\';
  EXPECT_NE(FileVersion(back), 0u);

  DWORD h;
  EXPECT_EQ(GetFileVersionInfoSizeW(u"/nonexistent/file.so", &h), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileVersionInfoSizeW(u"/usr/lib/x86_64-linux-gnu/libm.so.6", &h), 0u);  // no table
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));

  // Eight bytes cannot hold the version block, so the call must fail.
  char small[8];
  EXPECT_FALSE(GetFileVersionInfoW(kModule.c_str(), 0, sizeof(small), small));
  // A zeroed block declares a value length of 0, below the 52 bytes of the fixed info, so the
  // query is refused.
  char junk[100] = {0};
  LPVOID out = nullptr;
  EXPECT_FALSE(VerQueryValueW(junk, u"\\", &out, nullptr));
}

}  // namespace
