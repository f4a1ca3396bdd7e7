#pragma once
#include <string>

#include "platform/win32/kernel.h"
#include "platform/win32/types.h"

// Files and folders. Paths accept "\\" and "/" as separators ("\\" reads as
// "/"); paths this layer returns use "/". Known folders map onto the XDG
// locations of the user (see testsupport_files.h to point them elsewhere).

#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_ALL 0x10000000L
#define FILE_APPEND_DATA 0x0004
#define DELETE 0x00010000L

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFF
#define INVALID_FILE_SIZE 0xFFFFFFFF
#define INVALID_SET_FILE_POINTER 0xFFFFFFFF

#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003L
#define IO_REPARSE_TAG_SYMLINK 0xA000000CL

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method);
DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distanceHigh, DWORD method);
BOOL SetEndOfFile(HANDLE h);
BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh);
BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

DWORD GetFileAttributesW(LPCWSTR path);
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);

BOOL DeleteFileW(LPCWSTR path);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
BOOL RemoveDirectoryW(LPCWSTR path);
// Creates the whole chain; ERROR_SUCCESS, ERROR_ALREADY_EXISTS or an error code.
int SHCreateDirectoryExW(void* window, LPCWSTR path, const SECURITY_ATTRIBUTES* sa);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // reparse tag for a reparse point
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
// The pattern is a folder followed by "\\*" (or a name with "*" and "?").
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// With a trailing separator, as on Windows. Returns the length, 0 on failure.
DWORD GetTempPathW(DWORD length, LPWSTR buffer);
DWORD GetCurrentDirectoryW(DWORD length, LPWSTR buffer);
DWORD GetFullPathNameW(LPCWSTR path, DWORD length, LPWSTR buffer, LPWSTR* filePart);
BOOL GetDiskFreeSpaceExW(LPCWSTR folder, PLARGE_INTEGER freeToCaller, PLARGE_INTEGER total, PLARGE_INTEGER free);

// Known folders.
using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const GUID&;
extern const GUID FOLDERID_LocalAppData;
extern const GUID FOLDERID_RoamingAppData;
extern const GUID FOLDERID_ProgramData;
extern const GUID FOLDERID_ProgramFilesCommon;
#define KF_FLAG_DEFAULT 0x00000000
#define KF_FLAG_CREATE 0x00008000
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, LPWSTR* path);
void CoTaskMemFree(LPVOID p);

// Replaces each %NAME% by the variable's value (names compare without
// regard to case; an unknown name stays as written). The folder variables
// of a desktop session (LOCALAPPDATA, APPDATA, PROGRAMDATA, ALLUSERSPROFILE,
// COMMONPROGRAMFILES, TEMP, TMP) come from the known folders when the
// environment lacks them. Returns the size needed, terminator included; the
// text is written only when it fits. 0 on failure.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

// Shell path helpers (buffers of MAX_PATH characters unless said otherwise).
BOOL PathFileExistsW(LPCWSTR path);
BOOL PathIsDirectoryW(LPCWSTR path);
BOOL PathIsRelativeW(LPCWSTR path);
BOOL PathIsPrefixW(LPCWSTR prefix, LPCWSTR path);
BOOL PathStripToRootW(LPWSTR path);
// Joins `more` to `path` with one separator and resolves "." and "..".
BOOL PathAppendW(LPWSTR path, LPCWSTR more);
BOOL PathCanonicalizeW(LPWSTR out, LPCWSTR path);

namespace qel_platform {
// A UTF-16 Win32 path as a native path: UTF-8, "\\" read as "/".
std::string ToNativePath(LPCWSTR path);
std::string ToNativePath(const std::u16string& path);
std::u16string FromNativePath(const std::string& path);
// Windows file time (100 ns since 1601) from Unix seconds and nanoseconds, and back.
ULONGLONG FileTimeFromUnix(long long seconds, long nanoseconds);
void UnixFromFileTime(ULONGLONG fileTime, long long* seconds, long* nanoseconds);
}  // namespace qel_platform
