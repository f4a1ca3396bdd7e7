/*
 * Runs the registry calls against a temporary folder, from a missing key through writing, querying
 * and closing to deletion.
 */
#include "platform/win32/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/testsupport_registry.h"
#include "tests/support/testsupport_Common.h"

namespace {

const char16_t kKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// TearDown resets the folder before dir_ is destroyed, so later code does not look in a removed
// directory.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { qeltest::platform::SetRegistryFolder(dir_.str()); }
  void TearDown() override { qeltest::platform::SetRegistryFolder(""); }
  qeltest::TempDir dir_;
};

TEST_F(Registry, ReadsValuesWrittenByTestsWithoutRegardToCase) {
  HKEY key = nullptr;
  // No value has been written at or below the key yet, so it does not exist.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  qeltest::platform::SetRegistryDword(HKEY_CURRENT_USER, kKey, u"AppsUseLightTheme", 0);
  qeltest::platform::SetRegistryString(HKEY_CURRENT_USER, kKey, u"Name", u"dark \u00e9");
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\microsoft\\windows\\currentversion\\themes\\personalize", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  // Starts at 99 so that the expected 0 can only come from the query.
  DWORD value = 99, type = 0, size = sizeof(value);
  EXPECT_EQ(RegQueryValueExW(key, u"appsuselighttheme", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 0u);

  DWORD needed = 0;
  // Null data makes this a size query, which succeeds.
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &needed), ERROR_SUCCESS);
  EXPECT_EQ(needed, 7u * sizeof(char16_t));  // six characters and the terminator
  // Four bytes, fewer than the 14 needed, to force ERROR_MORE_DATA.
  char16_t small[2];
  size = sizeof(small);
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<LPBYTE>(small), &size), ERROR_MORE_DATA);
  char16_t text[16];
  size = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"dark \u00e9");
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The first close removed the handle from the table, so the second must fail.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

  qeltest::platform::DeleteRegistryValue(HKEY_CURRENT_USER, kKey, u"AppsUseLightTheme");
  qeltest::platform::DeleteRegistryValue(HKEY_CURRENT_USER, kKey, u"Name");
  // With both values deleted nothing is left under the key, so it is gone too.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // Each hive has its own file; the values written above never reached this one.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace
