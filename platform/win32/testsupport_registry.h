#pragma once

// Test-only control of the file-backed registry.

#include <string>

#include "platform/win32/registry.h"

namespace qeltest::platform {

// The folder that holds one store file per hive. Tests point it at a
// temporary folder; an empty path restores the default location.
void SetRegistryFolder(const std::string& folder);
void SetRegistryDword(HKEY hive, const std::u16string& key, const std::u16string& name, DWORD value);
void SetRegistryString(HKEY hive, const std::u16string& key, const std::u16string& name, const std::u16string& value);
void DeleteRegistryValue(HKEY hive, const std::u16string& key, const std::u16string& name);

}  // namespace qeltest::platform
