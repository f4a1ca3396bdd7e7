// Reading the registry: values the test writes (through the registry itself
// on Windows, through the stand-in's test header here).
#include "Fidelity.h"

#if FID_WINDOWS || defined(FID_HAVE_REGISTRY)

#if !FID_WINDOWS
#include "platform/win32/files.h"
#include "platform/win32/testsupport_registry.h"
#endif

namespace {

const WCHAR* const kKey = W("Software\\QelFidelity\\Values");

// Writes the test's values; natively into a registry folder of its own.
struct Values {
#if FID_WINDOWS
  Values() {
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    const FidString text = W("some text");
    RegSetValueExW(k, W("Text"), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    const DWORD number = 0x12345678;
    RegSetValueExW(k, W("Number"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(k);
  }
  ~Values() { RegDeleteTreeW(HKEY_CURRENT_USER, W("Software\\QelFidelity")); }
#else
  fid::TempFolder folder;
  Values() {
    qeltest::platform::SetRegistryFolder(qel_platform::ToNativePath(folder.path()));
    qeltest::platform::SetRegistryString(HKEY_CURRENT_USER, kKey, u"Text", u"some text");
    qeltest::platform::SetRegistryDword(HKEY_CURRENT_USER, kKey, u"Number", 0x12345678);
  }
  ~Values() { qeltest::platform::SetRegistryFolder(""); }
#endif
};

FID_TEST(registry, StringsAndNumbersReadWithTheirTypesAndSizes) {
  Values values;
  HKEY k = nullptr;
  FID_REQUIRE_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // The size alone first, in bytes with the terminator.
  FID_EQ(RegQueryValueExW(k, W("Text"), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  FID_EQ(type, static_cast<DWORD>(REG_SZ));
  FID_EQ(size, 10u * sizeof(WCHAR));
  WCHAR text[32] = {};
  size = sizeof text;
  FID_EQ(RegQueryValueExW(k, W("text"), nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  FID_EQ(FidString(text), FidString(W("some text")));
  FID_EQ(size, 10u * sizeof(WCHAR));
  // Too small a buffer: ERROR_MORE_DATA and the size needed.
  size = 4;
  FID_EQ(RegQueryValueExW(k, W("Text"), nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_MORE_DATA);
  FID_EQ(size, 10u * sizeof(WCHAR));

  DWORD number = 0;
  size = sizeof number;
  FID_EQ(RegQueryValueExW(k, W("Number"), nullptr, &type, reinterpret_cast<BYTE*>(&number), &size), ERROR_SUCCESS);
  FID_EQ(type, static_cast<DWORD>(REG_DWORD));
  FID_EQ(number, 0x12345678u);
  FID_EQ(size, 4u);
  FID_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

FID_TEST(registry, MissingKeysAndValuesAreFileNotFound) {
  Values values;
  HKEY k = nullptr;
  FID_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, W("Software\\QelFidelity\\NoSuchKey"), 0, KEY_READ, &k),
         ERROR_FILE_NOT_FOUND);
  FID_REQUIRE_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, W("SOFTWARE\\qelfidelity\\values"), 0, KEY_READ, &k),
                 ERROR_SUCCESS);  // key names compare without case
  DWORD type = 0, size = 0;
  FID_EQ(RegQueryValueExW(k, W("NoSuchValue"), nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  // The parent key exists once a value lives below it.
  FID_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, W("Software\\QelFidelity"), 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

}  // namespace

#else
FID_TEST(registry, NotYetInTheStandIn) { throw fid::Skipped{"the registry stand-in is not built yet"}; }
#endif
