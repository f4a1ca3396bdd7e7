#pragma once

#include <string>

namespace Tessaron::QELDesktopSDK {

// The library-path file "slp.json": which folder holds the kit's libraries
// for a host product ("ProductLibraryPath" -> product folder -> "QEL").
// One record per process, guarded by its own lock.

// A folder that differs from the current one replaces it and forgets the
// cached file.
void SetLibraryPathConfigFolder(const std::u16string& folder);
// Re-reads "slp.json" from the folder; true when it has "ProductLibraryPath".
bool HasLibraryPathConfig();
// false when there is no usable file, else true (also when nothing matched).
bool LoadLibraryPathConfig(const std::u16string& currentFolder);
// The value found for this host's folder (may be relative or empty).
std::u16string GetProductLibraryPath();
// The product folder whose entry matched.
std::u16string GetProductLibraryPathKey();
// Back to the state at load (tests).
void ResetLibraryPathConfig();

// A path made absolute against the current folder and canonical, as the
// locator compares them.
std::u16string CanonicalLocatorPath(const std::u16string& path);
// The folders of the host executable and of this library's module.
std::u16string HostExecutableFolder();
std::u16string ThisLibraryFolder();

}  // namespace Tessaron::QELDesktopSDK
