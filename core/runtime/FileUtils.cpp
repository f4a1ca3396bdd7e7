/*
 * Wraps the Win32 file calls for UTF-16 paths: joining and splitting names, whole and chunked
 * reads and writes, saving through a temporary file, and walking, moving and deleting trees.
 * Recursive sizes and deletions run on WalkFolder, which calls a visitor before and after a
 * folder's content, and saving ends in MoveFileReplace, so a reader finds either the old file or
 * the new one. Failures come back as false, 0, null or an empty string, not as exceptions of their
 * own. The functions share no state; an open handle belongs to the caller until FileClose or
 * WriteFileAtomic closes it.
 */
#include "core/runtime/FileUtils.h"

#include <algorithm>
#include <cstring>

#include "core/runtime/Logger.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

size_t LastSep(const std::u16string& p) {
  size_t a = p.find_last_of(u"\\/");
  return a;
}

// Stops at two characters, so a lone "/" or the start of a network path survives, while "C:\"
// becomes "C:".
void StripTrailingSeps(std::u16string& s) {
  while (s.size() > 2 && IsSep(s.back())) s.pop_back();
}

ULONGLONG ToU64(const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

}  // namespace

// Works on a copy of `dir` and assigns `out` last, so `out` may be the same string as either
// input.
void PathAppend(const std::u16string& dir, std::u16string& out, const std::u16string& name) {
  std::u16string d = dir;
  StripTrailingSeps(d);
  // PathAppendW resolves "." and ".." segments, which would change a path that starts with a dot,
  // so these are joined as plain text.
  if (!d.empty() && d[0] == u'.') {
    // Relative: joined as it is, with one separator.
    if (!d.empty() && !IsSep(d.back()) && !(name.size() && IsSep(name[0]))) d.push_back(kPathSeparator);
    d += name;
  } else if (!name.empty()) {
    // PathAppendW expects room for at least MAX_PATH characters, however short the two parts are.
    std::vector<WCHAR> buf(d.size() + name.size() + MAX_PATH + 2, 0);
    std::copy(d.begin(), d.end(), buf.begin());
    // The 1 stands for the separator: a folder of 200 and a name of 59 characters make 260, which
    // is no longer below MAX_PATH. On a failed call `d` is still unchanged, so the join by hand
    // starts from the original folder.
    if (d.size() + name.size() + 1 < MAX_PATH && PathAppendW(buf.data(), name.c_str())) {
      d = buf.data();
    } else {
      // Beyond the shell's limit: join by hand.
      if (!d.empty() && !IsSep(d.back())) d.push_back(kPathSeparator);
      size_t start = 0;
      while (start < name.size() && IsSep(name[start])) ++start;
      d += name.substr(start);
    }
  }
  StripTrailingSeps(d);
  out = d;
}

// "C:\a\b" gives "C:\a" and "/a" gives "/". A path with nothing above it, such as "C:\" or "file",
// gives an empty string, which callers test before creating the folder.
void GetParentFolder(const std::u16string& path, std::u16string& out) {
  std::u16string p = path;
  StripTrailingSeps(p);
  size_t s = LastSep(p);
  if (s == std::u16string::npos) {
    out.clear();
    return;
  }
  out = s == 0 ? p.substr(0, 1) : p.substr(0, s);
}

void GetFileName(const std::u16string& path, std::u16string& out) {
  size_t s = LastSep(path);
  out = s == std::u16string::npos ? path : path.substr(s + 1);
}

void GetFileNameWithoutExtension(const std::u16string& path, std::u16string& out) {
  std::u16string name;
  GetFileName(path, name);
  size_t dot = name.find_last_of(u'.');
  // Only the last dot counts, so "a.tar.gz" gives "a.tar". A leading dot belongs to the name:
  // ".env" has no extension and stays whole.
  out = (dot == std::u16string::npos || dot == 0) ? name : name.substr(0, dot);
}

std::u16string GetFileExtension(const std::u16string& path) {
  std::u16string name;
  GetFileName(path, name);
  size_t dot = name.find_last_of(u'.');
  return (dot == std::u16string::npos || dot == 0) ? std::u16string() : name.substr(dot);
}

// The extension from GetFileExtension includes its dot, so the new one must bring its own: "a.txt"
// with ".bak" gives "a.bak". A null extension just removes the old one.
void ReplaceExtension(const std::u16string& path, std::u16string& out, const char16_t* extension) {
  std::u16string ext = GetFileExtension(path);
  std::u16string base = path.substr(0, path.size() - ext.size());
  out = extension ? base + extension : base;
}

bool IsRelativePath(const std::u16string& path) { return PathIsRelativeW(path.c_str()) != FALSE; }

void CanonicalizePath(const std::u16string& path, std::u16string& out) {
  std::vector<WCHAR> buf(path.size() * 2 + 1024, 0);
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  // GetFullPathNameW returns 0 on failure and the needed size when the buffer is too small; in
  // both cases the path is used as it came.
  std::u16string full = (n > 0 && n < buf.size()) ? std::u16string(buf.data(), n) : path;
  std::u16string parent, name;
  GetParentFolder(full, parent);
  GetFileName(full, name);
  if (parent.empty())
    out = full;
  else
    PathAppend(parent, out, name);
}

std::u16string GetPathRoot(const std::u16string& path) {
  // PathStripToRootW shortens its argument in place, so it gets a writable, terminated copy.
  std::vector<WCHAR> buf(path.begin(), path.end());
  buf.push_back(0);
  if (!PathStripToRootW(buf.data())) return std::u16string();
  return buf.data();
}

bool IsPathPrefix(const std::u16string& prefix, const std::u16string& path) {
  return PathIsPrefixW(prefix.c_str(), path.c_str()) != FALSE;
}

// Compares text only and does not look at the disk. Separators match each other and ASCII letters
// match in either case, so "C:\Dir" equals "c:/dir"; letters beyond ASCII must be identical.
bool PathsEqual(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (IsSep(x) && IsSep(y)) continue;
    if (x < 0x80) x = static_cast<char16_t>(std::tolower(x));
    if (y < 0x80) y = static_cast<char16_t>(std::tolower(y));
    if (x != y) return false;
  }
  return true;
}

std::u16string GetCurrentFolder() {
  // With no buffer the call returns the size including the terminator, while the second call
  // returns the length without it. A second result that is not smaller means failure or a folder
  // that changed to a longer one in between, and gives "".
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::u16string s(n, u'\0');
  DWORD got = GetCurrentDirectoryW(n, s.data());
  s.resize(got < n ? got : 0);
  return s;
}

// Tries "stem.ext", then "stem1.ext", "stem2.ext" and so on; the extension comes without its dot.
// It picks a name and creates nothing, and after number 100001 it returns the path even if that
// exists.
std::u16string MakeUniqueFileName(const std::u16string& folder, const std::u16string& stem,
                                  const std::u16string& extension) {
  std::u16string path;
  for (unsigned i = 0;; ++i) {
    std::u16string name = stem + (i ? Utf8ToWideString(std::to_string(i)) : u"") + u"." + extension;
    PathAppend(folder, path, name);
    if (!FileExists(path) || i > 100000) return path;
  }
}

// True for folders as well as files; DeleteFolderTree depends on that.
bool FileExists(const std::u16string& path) { return !path.empty() && PathFileExistsW(path.c_str()) != FALSE; }

bool IsDirectory(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsReparseFolder(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool CreateFolder(const std::u16string& path) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  std::u16string full;
  CanonicalizePath(path, full);
  int r = SHCreateDirectoryExW(nullptr, full.c_str(), nullptr);
  // "Already exists" may mean another thread made the folder first or that a file has the name, so
  // the last test decides.
  return (r == ERROR_SUCCESS || r == ERROR_ALREADY_EXISTS) && IsDirectory(full);
}

// A "w" anywhere in the mode empties or creates the file and gives write access only; any other
// mode, also null, opens an existing file for reading.
HANDLE OpenFile(const std::u16string& path, const char* mode) {
  std::string m = mode ? mode : "";
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  HANDLE h;
  if (m.find('w') != std::string::npos)
    h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  else
    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Failure becomes null, the one value the helpers below test for.
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

std::int64_t FileRead(HANDLE h, void* buffer, std::int64_t size) {
  std::int64_t total = 0;
  auto* p = static_cast<char*>(buffer);
  while (h && total < size) {
    // ReadFile takes a 32-bit count, so large sizes go in steps of 1 GiB: 2.5 GiB takes at least
    // three calls. The sum falls short of `size` at the end of the file or on an error.
    DWORD chunk = static_cast<DWORD>(std::min<std::int64_t>(size - total, 1 << 30));
    DWORD got = 0;
    if (!ReadFile(h, p + total, chunk, &got, nullptr) || got == 0) break;
    total += got;
  }
  return total;
}

std::int64_t FileWrite(HANDLE h, const void* data, std::int64_t size) {
  std::int64_t total = 0;
  auto* p = static_cast<const char*>(data);
  while (h && total < size) {
    DWORD chunk = static_cast<DWORD>(std::min<std::int64_t>(size - total, 1 << 30));
    DWORD put = 0;
    // A call that writes nothing ends the loop as a failure does, since trying again might never
    // finish. Callers see it in the short total.
    if (!WriteFile(h, p + total, chunk, &put, nullptr) || put == 0) break;
    total += put;
  }
  return total;
}

bool FileSeek(HANDLE h, std::int64_t offset, DWORD origin) {
  LARGE_INTEGER d;
  d.QuadPart = offset;
  return h && SetFilePointerEx(h, d, nullptr, origin);
}

bool FileFlush(HANDLE h) { return h && FlushFileBuffers(h); }

void FileClose(HANDLE& h) {
  if (h) CloseHandle(h);
  // The caller's handle is cleared through the reference, so closing it a second time does
  // nothing.
  h = nullptr;
}

bool ReadFileBytes(const std::u16string& path, std::vector<std::uint8_t>& out) {
  out.clear();
  HANDLE h = OpenFile(path, "r");
  if (!h) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(h, &size) != FALSE;
  if (ok && size.QuadPart > 0) {
    out.resize(static_cast<size_t>(size.QuadPart));
    // Cuts the buffer to what was really read, so a file that shrank after its size was taken
    // leaves no tail of zeros.
    out.resize(static_cast<size_t>(FileRead(h, out.data(), size.QuadPart)));
  }
  FileClose(h);
  return ok;
}

bool ReadTextFileUtf8(const std::u16string& path, std::string& out) {
  out.clear();
  std::vector<std::uint8_t> b;
  if (!ReadFileBytes(path, b)) return false;
  const size_t n = b.size();
  // The added zeros end the text for the assignments from a plain pointer below, even when the
  // file holds nothing but a mark. `n` keeps the real size for the range checks.
  b.insert(b.end(), {0, 0, 0});
  auto utf16 = [&](size_t from, bool bigEndian) {
    std::u16string w;
    w.reserve((n - from) / 2);
    // Steps over whole pairs only, so an odd last byte is dropped. The bytes 41 00 give U+0041 in
    // little-endian order and 00 41 give it in big-endian order.
    for (size_t i = from; i + 1 < n; i += 2) {
      char16_t c = bigEndian ? static_cast<char16_t>((b[i] << 8) | b[i + 1]) : static_cast<char16_t>(b[i] | (b[i + 1] << 8));
      if (c == 0) break;
      w.push_back(c);
    }
    WideToUtf8(w, out);
  };
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    out.assign(reinterpret_cast<const char*>(b.data() + 3));
  } else if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    utf16(2, false);
  } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    utf16(2, true);  // big-endian code units after the mark
  } else {
    // Bytes without a mark are taken as UTF-8 unchanged, up to the first zero byte.
    out.assign(reinterpret_cast<const char*>(b.data()));
  }
  return true;
}

// Without `kept`, one call opens, writes and closes. With it, the first call leaves the open
// handle in `*kept`, later calls write on through that handle, and a negative size closes it.
bool WriteFileAtomic(const std::u16string& path, const void* data, std::int64_t size, std::int64_t offset,
                     const char16_t* suffix, HANDLE* kept, LPSECURITY_ATTRIBUTES sa) {
  std::u16string target = path;
  // A null suffix writes straight into `path`; an empty one selects ".saving".
  if (suffix) target += *suffix ? std::u16string(suffix) : std::u16string(u".saving");
  HANDLE h = (kept && *kept) ? *kept : nullptr;
  if (!h) {
    if (size < 0 && kept) return false;  // nothing open to close
    std::u16string folder;
    GetParentFolder(target, folder);
    if (!folder.empty()) CreateFolder(folder);
    // An existing file would keep its own access: a fresh one takes `sa`'s.
    if (sa) DeleteFileForced(target);
    // Security attributes apply only to a file being created. CREATE_NEW makes the call fail if
    // the old file is still there, where CREATE_ALWAYS would keep its access rules.
    h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, sa,
                    sa ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    if (kept) *kept = h;
    if (offset < 0)
      FileSeek(h, 0, FILE_END);
    else
      FileSeek(h, offset, FILE_BEGIN);
  }
  bool ok = false;
  if (size >= 0) ok = FileWrite(h, data, size) > 0;
  if (kept && size >= 0) return ok;
  if (suffix && ok) FlushFileBuffers(h);  // the renamed file must hold the data
  CloseHandle(h);
  if (kept) *kept = nullptr;
  if (suffix && ok) {
    if (MoveFileReplace(target, path, true)) return true;
    // Taken before the deletion, which sets an error of its own, and restored so the caller learns
    // why the rename failed.
    const DWORD error = GetLastError();
    DeleteFileW(target.c_str());  // no temporary file outlives a failed save
    SetLastError(error);
    return false;
  }
  return ok;
}

bool WriteStringToFile(const std::u16string& path, const std::string& text, const char16_t* suffix, HANDLE* kept,
                       LPSECURITY_ATTRIBUTES sa) {
  return WriteFileAtomic(path, text.data(), static_cast<std::int64_t>(text.size()), 0, suffix, kept, sa);
}

std::uint64_t GetFileModificationTime(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  // 0 stands for a file that cannot be queried, so callers can compare times without a separate
  // existence test.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return 0;
  return ToU64(d.ftLastWriteTime);
}

bool SetFileModificationTime(const std::u16string& path, std::uint64_t fileTime) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Splits the 64-bit count into its two halves, the reverse of ToU64. Only the last-write time is
  // set, and a missing file is not created.
  FILETIME ft{static_cast<DWORD>(fileTime & 0xFFFFFFFFu), static_cast<DWORD>(fileTime >> 32)};
  bool ok = SetFileTime(h, nullptr, nullptr, &ft) != FALSE;
  CloseHandle(h);
  return ok;
}

// Seconds between the FILETIME epoch and the Unix epoch. A FILETIME counts steps of 100 ns, hence
// the factor 10,000,000: Unix second 1 becomes 116444736010000000.
constexpr std::uint64_t kEpochSeconds = 11644473600ULL;
std::uint64_t FileTimeToUnixSeconds(std::uint64_t t) {
  std::uint64_t s = t / 10000000ULL;
  // Times before the Unix epoch give 0 instead of wrapping around to a huge unsigned number.
  return s > kEpochSeconds ? s - kEpochSeconds : 0;
}
std::uint64_t UnixSecondsToFileTime(std::uint64_t s) { return (s + kEpochSeconds) * 10000000ULL; }

// Visits an entry with its find data first, then a folder's content, then that folder again with
// null data. The starting folder itself is not reported, but a file or link given as `path` is
// visited once. False means that the path was missing or the visitor stopped the walk.
bool WalkFolder(const std::u16string& path, const FolderVisitor& visitor) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW d;
    HANDLE f = FindFirstFileW(path.c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return false;
    FindClose(f);
    return visitor(path, &d) != kWalkStop;
  }
  std::u16string pattern;
  PathAppend(path, pattern, u"*");
  WIN32_FIND_DATAW d;
  HANDLE f = FindFirstFileW(pattern.c_str(), &d);
  // A folder that cannot be listed counts as empty, so the walk goes on with its siblings.
  if (f == INVALID_HANDLE_VALUE) return true;
  bool go = true;
  do {
    std::u16string name = d.cFileName;
    // Inside do-while, `continue` still runs the FindNextFileW condition, so the loop moves on.
    if (name == u"." || name == u"..") continue;
    std::u16string full;
    PathAppend(path, full, name);
    int answer = visitor(full, &d);
    if (answer == kWalkStop) {
      go = false;
      break;
    }
    // Links to folders are reported but not entered, which keeps the walk inside the tree and out
    // of cycles.
    const bool folder = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder && answer != kWalkSkip) {
      if (!WalkFolder(full, visitor)) {
        go = false;
        break;
      }
      // The closing visit comes only for folders that were entered; an answer of kWalkSkip leaves
      // it out.
      if (visitor(full, nullptr) == kWalkStop) {
        go = false;
        break;
      }
    }
  } while (FindNextFileW(f, &d));
  FindClose(f);
  return go;
}

std::uint64_t GetPathSize(const std::u16string& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return 0;
    return (std::uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  }
  std::u16string full;
  CanonicalizePath(path, full);
  // For the root of a volume the answer is the capacity from GetDiskFreeSpaceExW, not a sum over
  // its files.
  if (PathsEqual(GetPathRoot(full), full)) {
    LARGE_INTEGER total{};
    return GetDiskFreeSpaceExW(full.c_str(), nullptr, &total, nullptr) ? static_cast<std::uint64_t>(total.QuadPart) : 0;
  }
  std::uint64_t sum = 0;
  WalkFolder(path, [&](const std::u16string&, const WIN32_FIND_DATAW* e) {
    // `e` is null on the closing visit of a folder, so it is tested first. The size comes in two
    // halves: high 1 and low 5 make 4294967301 bytes.
    if (e && !(e->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) sum += (std::uint64_t(e->nFileSizeHigh) << 32) | e->nFileSizeLow;
    return kWalkContinue;
  });
  return sum;
}

bool MoveFileReplace(const std::u16string& from, const std::u16string& to, bool replace) {
  // The same path counts as moved without a look at the disk, so true does not prove that the file
  // exists.
  if (PathsEqual(from, to)) return true;
  // A file target is replaced by the rename itself, in one step, so a
  // reader sees the old or the new file and never none. A folder in the way
  // may hold anything: it is left alone and the move fails.
  if (replace && IsDirectory(to)) {
    QEL_LOG_ERROR("MoveFileReplace: %s is a folder; not replaced", WideToUtf8String(to).c_str());
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::u16string folder;
  GetParentFolder(to, folder);
  if (!folder.empty()) CreateFolder(folder);
  // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into a
  // copy that readers could see half done.
  const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
  if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
  // Saved at once, because the attribute query that follows can overwrite it.
  const DWORD error = GetLastError();
  const DWORD attrs = GetFileAttributesW(to.c_str());
  // One retry is made, and only if replacing was allowed, access was denied and the target is a
  // read-only file; any other failure is returned with its first error.
  if (!replace || error != ERROR_ACCESS_DENIED || attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_DIRECTORY) || !(attrs & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(error);
    return false;
  }
  // A read-only target is replaced all the same, as a forced delete would.
  SetFileAttributesW(to.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
  const DWORD again = GetLastError();
  // The retry failed as well, so the old target stays and gets its read-only mark back.
  SetFileAttributesW(to.c_str(), attrs);
  SetLastError(again);
  return false;
}

bool CopyFileTo(const std::u16string& from, const std::u16string& to) {
  if (PathsEqual(from, to)) return true;
  if (!FileExists(from)) return false;
  std::u16string folder;
  GetParentFolder(to, folder);
  if (!folder.empty()) CreateFolder(folder);
  // FALSE lets the copy overwrite an existing target.
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

bool DeleteFileForced(const std::u16string& path) {
  if (DeleteFileW(path.c_str())) return true;
  // A read-only file refuses deletion, so its attributes are reset for a second try.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(path.c_str()) != FALSE;
}

bool RemoveFolderForced(const std::u16string& path) {
  if (RemoveDirectoryW(path.c_str())) return true;
  // Only a denied access can come from the attributes. A folder that still has content fails with
  // another error and is left as it is.
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return RemoveDirectoryW(path.c_str()) != FALSE;
}

// Returns how many entries were removed, so a folder with two files and one empty subfolder gives
// 4. Entries that cannot be deleted are not counted and do not end the walk.
int DeletePath(const std::u16string& path, bool recursive) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileForced(path) ? 1 : 0;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return RemoveDirectoryW(path.c_str()) ? 1 : 0;  // the link, never its target
  if (!recursive) return RemoveFolderForced(path) ? 1 : 0;
  int count = 0;
  WalkFolder(path, [&](const std::u16string& full, const WIN32_FIND_DATAW* e) {
    if (!e) {
      count += RemoveFolderForced(full) ? 1 : 0;  // after its content
      return kWalkContinue;
    }
    if (e->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link to a folder needs RemoveDirectoryW and a link to a file a file deletion; both
      // remove the link itself.
      bool removed = (e->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(full.c_str()) : DeleteFileForced(full);
      count += removed ? 1 : 0;
      return kWalkSkip;
    }
    if (!(e->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) count += DeleteFileForced(full) ? 1 : 0;
    return kWalkContinue;
  });
  // The walk does not report its starting folder, so that one is removed here, once its content is
  // gone.
  count += RemoveFolderForced(path) ? 1 : 0;
  return count;
}

bool DeleteFolderTree(const std::u16string& folder) {
  if (!IsDirectory(folder)) return false;
  DeletePath(folder, true);
  // The count from DeletePath does not tell whether something was left over, so success is judged
  // by the folder being gone.
  return !FileExists(folder);
}

std::uint64_t GetFileVersion(const std::u16string& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return 0;
  std::vector<std::uint8_t> block(size);
  if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return 0;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  // `info` points into `block` and is valid only while that buffer lives. Length and signature are
  // checked before its fields are used.
  if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &len) || !info ||
      len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != VS_FFI_SIGNATURE)
    return 0;
  return (std::uint64_t(info->dwFileVersionMS) << 32) | info->dwFileVersionLS;
}

}  // namespace Tessaron::QELDesktopSDK
