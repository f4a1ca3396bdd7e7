#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/types.h"

// The few runtime services the network classes lean on (files, clock,
// settings, error texts, the sibling-library search), gathered in one place
// so the classes read the same whichever helper provides them.
namespace Tessaron::QELDesktopSDK::netsupport {

std::string HexDump(const void* bytes, size_t count);
std::int64_t NowSeconds();
// "Error code: N (0xN) - text" for the calling thread's last error.
std::string LastErrorText();
// "ProxyCacheTime" of the global settings, in seconds.
std::int64_t ProxyCacheTimeSeconds();

// Folder of the module that holds this code.
std::u16string OwnModuleFolder();
bool IsRelativePath(const std::u16string& path);
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);
// Full path of the proxy library as the sibling-library search finds it.
std::u16string FindProxyLibraryFile(const std::u16string& fileName);

std::u16string ReplaceExtension(const std::u16string& path, const std::u16string& ext);
std::u16string GetParentFolder(const std::u16string& path);
bool CreateFolder(const std::u16string& path);
bool FileExists(const std::u16string& path);
bool DeleteFileForced(const std::u16string& path);
// Renames `from` over `to` in one step; the old `to` stays when it fails.
bool ReplaceFileAtomically(const std::u16string& from, const std::u16string& to);
std::string ReadTextFileUtf8(const std::u16string& path);
// A file opened for writing, truncated; INVALID_HANDLE_VALUE on failure.
HANDLE OpenForWriting(const std::u16string& path);
bool WriteAll(HANDLE file, const void* data, size_t size);

}  // namespace Tessaron::QELDesktopSDK::netsupport
