#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/win32.h"

// The file and folder services the sibling-library locator stands on, in
// one place: paths are UTF-16, separators "\\" or "/".
namespace Tessaron::QELDesktopSDK::SiblingLibraryFiles {

bool FileExists(const std::u16string& path);
bool IsDirectory(const std::u16string& path);
// The file's fixed version resource as one number (major.minor.build.revision
// from the high word down); 0 when it has none.
std::uint64_t FileVersion(const std::u16string& path);
bool ReadTextFileUtf8(const std::u16string& path, std::string& out);
std::u16string Join(const std::u16string& folder, const std::u16string& name);
// Absolute against the current folder, "." and ".." resolved.
std::u16string Canonical(const std::u16string& path);
bool IsRelative(const std::u16string& path);
// Both canonical: `prefix` is `path` or one of its parent folders.
bool IsPathPrefix(const std::u16string& prefix, const std::u16string& path);
bool SamePath(const std::u16string& a, const std::u16string& b);
std::u16string ParentFolder(const std::u16string& path);
std::u16string HostExecutableFolder();
std::u16string ThisLibraryFolder();
std::u16string CommonSdkBinFolder();
std::u16string CommonLumarisBinFolder();
std::u16string SdkDataFolder();
std::string ErrorText(DWORD code);

}  // namespace Tessaron::QELDesktopSDK::SiblingLibraryFiles
