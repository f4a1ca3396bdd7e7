/*
 * Checks resource loading against real modules by comparing the loaded bytes with the test data
 * files. The cases go from the running module's own resources through malformed addresses to a
 * separate module file, first unloaded and then loaded. The last case changes the process-wide
 * stored module, so it has to put that back before it ends.
 */
#include "core/runtime/ResourceLoader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/win32/win32.h"
#include "tests/support/testsupport_Common.h"

namespace Tessaron::QELDesktopSDK {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& path) {
  const std::string s = qeltest::ReadFile(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(ResourceLoaderTest, ReadsThisModulesResourcesByteForByte) {
  std::vector<std::uint8_t> out;
  EXPECT_GT(LoadModuleResource(out, "", "23,107"), 0u);
  EXPECT_EQ(out, Bytes(std::string(QEL_RUNTIME_TESTDATA) + "/consent.html"));  // no text conversion
  EXPECT_GT(LoadModuleResource(out, "", "UCDC_DEFCOPY,110"), 0u);
  EXPECT_EQ(out, Bytes(std::string(QEL_RUNTIME_TESTDATA) + "/defcopy.zip"));
  EXPECT_GT(LoadModuleResource(out, "", "#23,#107"), 0u);
}

TEST(ResourceLoaderTest, BadAddressesFindNothingAndLeaveTheBufferEmpty) {
  std::vector<std::uint8_t> out{1, 2, 3};
  // "99999999" is too long for a number and is looked up as a name. "23,107,extra" splits at the
  // first comma, which makes the id the text "107,extra".
  for (const char* address : {"23107", "", ",", "23,", ",107", "RT_NOPE,107", "23,999", "99999999,1", "23,107,extra"}) {
    // Refilled on each turn, so the emptiness check cannot pass merely because an earlier address
    // cleared the buffer.
    out = {1, 2, 3};
    EXPECT_EQ(LoadModuleResource(out, "", address), 0u) << address;
    EXPECT_TRUE(out.empty()) << address;
  }
}

TEST(ResourceLoaderTest, AModuleFileIsReadWithoutRunningItAndLeftUnloaded) {
  // Cleared first, so a value inherited from the environment cannot trip the null check below.
  unsetenv("QEL_RESOURCE_MODULE_RAN");
  std::vector<std::uint8_t> out;
  EXPECT_GT(LoadModuleResource(out, QEL_RESOURCE_MODULE, "23,107"), 0u);
  EXPECT_EQ(out, Bytes(std::string(QEL_PLATFORM_TESTDATA) + "/page.html"));
  EXPECT_EQ(getenv("QEL_RESOURCE_MODULE_RAN"), nullptr);
  const std::string name = std::filesystem::path(QEL_RESOURCE_MODULE).filename().string();
  std::u16string wname(name.begin(), name.end());
  // A null handle here shows that the call left the module unloaded.
  EXPECT_EQ(GetModuleHandleW(wname.c_str()), nullptr);
  EXPECT_EQ(LoadModuleResource(out, "/nonexistent/lib.so", "23,107"), 0u);
  EXPECT_EQ(LoadModuleResource(out, "no-such-module-here.so", "23,107"), 0u);  // relative: beside this module

  // Once loaded, the loaded module itself is used.
  HMODULE m = LoadLibraryW(std::u16string(QEL_RESOURCE_MODULE, QEL_RESOURCE_MODULE + strlen(QEL_RESOURCE_MODULE)).c_str());
  ASSERT_NE(m, nullptr);
  // The bare file name is enough while `m` is held, since GetModuleHandleW finds loaded modules by
  // name.
  EXPECT_GT(LoadModuleResource(out, name, "UCDC_DEFCOPY,110"), 0u);
  EXPECT_TRUE(FreeLibrary(m));
}

TEST(ResourceLoaderTest, TheStoredModuleIsUsedForAnEmptyName) {
  const HMODULE previous = ResourceModule(nullptr, false);
  HMODULE data = LoadLibraryExW(std::u16string(QEL_RESOURCE_MODULE, QEL_RESOURCE_MODULE + strlen(QEL_RESOURCE_MODULE)).c_str(),
                                nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  ResourceModule(data, true);
  std::vector<std::uint8_t> out;
  EXPECT_GT(LoadModuleResource(out, "", "23,107"), 0u);
  EXPECT_EQ(out, Bytes(std::string(QEL_PLATFORM_TESTDATA) + "/page.html"));
  // Storing null brings back the fallback to the module holding this code. It comes before
  // FreeLibrary so that the stored handle never outlives the mapping.
  ResourceModule(nullptr, true);
  EXPECT_EQ(ResourceModule(nullptr, false), previous);
  FreeLibrary(data);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
