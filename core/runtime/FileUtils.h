#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/files.h"

namespace Tessaron::QELDesktopSDK {

// Paths are UTF-16; "\\" and "/" both separate, and paths this library
// builds use the platform's own separator.
inline constexpr char16_t kPathSeparator = u'/';

// Paths.
void PathAppend(const std::u16string& dir, std::u16string& out, const std::u16string& name);
void GetParentFolder(const std::u16string& path, std::u16string& out);
void GetFileName(const std::u16string& path, std::u16string& out);
void GetFileNameWithoutExtension(const std::u16string& path, std::u16string& out);
// A null extension removes the extension; the new one carries its dot.
void ReplaceExtension(const std::u16string& path, std::u16string& out, const char16_t* extension);
std::u16string GetFileExtension(const std::u16string& path);  // with its dot, "" for none
bool IsRelativePath(const std::u16string& path);
void CanonicalizePath(const std::u16string& path, std::u16string& out);
std::u16string GetPathRoot(const std::u16string& path);
bool IsPathPrefix(const std::u16string& prefix, const std::u16string& path);
bool PathsEqual(const std::u16string& a, const std::u16string& b);
std::u16string GetCurrentFolder();
std::u16string MakeUniqueFileName(const std::u16string& folder, const std::u16string& stem,
                                  const std::u16string& extension);

// Existence.
bool FileExists(const std::u16string& path);
bool IsDirectory(const std::u16string& path);
bool IsReparseFolder(const std::u16string& path);
bool CreateFolder(const std::u16string& path);

// Whole files.
bool ReadFileBytes(const std::u16string& path, std::vector<std::uint8_t>& out);
bool ReadTextFileUtf8(const std::u16string& path, std::string& out);
// See the algorithm in FileUtils.cpp: a suffix pointer writes path + suffix
// (".saving" when empty) and renames it over path; a kept handle keeps the
// file open for more writes until a call with size -1. With `sa` the file is
// made new with that access (a file left at the temporary name is removed
// first, never reused).
bool WriteFileAtomic(const std::u16string& path, const void* data, std::int64_t size, std::int64_t offset,
                     const char16_t* suffix, HANDLE* kept, LPSECURITY_ATTRIBUTES sa = nullptr);
bool WriteStringToFile(const std::u16string& path, const std::string& text, const char16_t* suffix, HANDLE* kept,
                       LPSECURITY_ATTRIBUTES sa = nullptr);

// Handles.
HANDLE OpenFile(const std::u16string& path, const char* mode);
std::int64_t FileRead(HANDLE h, void* buffer, std::int64_t size);
std::int64_t FileWrite(HANDLE h, const void* data, std::int64_t size);
bool FileSeek(HANDLE h, std::int64_t offset, DWORD origin);
bool FileFlush(HANDLE h);
void FileClose(HANDLE& h);

// Times (Windows file time: 100 ns since 1601) and sizes.
std::uint64_t GetFileModificationTime(const std::u16string& path);
bool SetFileModificationTime(const std::u16string& path, std::uint64_t fileTime);
std::uint64_t FileTimeToUnixSeconds(std::uint64_t fileTime);
std::uint64_t UnixSecondsToFileTime(std::uint64_t seconds);
std::uint64_t GetPathSize(const std::u16string& path);

bool MoveFileReplace(const std::u16string& from, const std::u16string& to, bool replace);
bool CopyFileTo(const std::u16string& from, const std::u16string& to);

// Deletion.
bool DeleteFileForced(const std::u16string& path);
bool RemoveFolderForced(const std::u16string& path);
int DeletePath(const std::u16string& path, bool recursive);
bool DeleteFolderTree(const std::u16string& folder);

// Folder walk: the visitor answers 0 (go on), 1 (stop everything) or 2 (do
// not descend into this folder). After a folder's content it is called once
// more for the folder with null entry data.
enum WalkAnswer : int { kWalkContinue = 0, kWalkStop = 1, kWalkSkip = 2 };
using FolderVisitor = std::function<int(const std::u16string& path, const WIN32_FIND_DATAW* entry)>;
bool WalkFolder(const std::u16string& path, const FolderVisitor& visitor);

// The fixed file version of a module file as one number, 0 when it has none.
std::uint64_t GetFileVersion(const std::u16string& path);

}  // namespace Tessaron::QELDesktopSDK
