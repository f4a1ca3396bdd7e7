/*
 * Carries out Win32 file, search, path, environment and known-folder calls with POSIX ones. Paths
 * come in through ToNativePath as UTF-8 with forward slashes and go back through FromNativePath,
 * while errno values become Win32 codes on the way out. Two process-wide tables, each with its own
 * mutex, affect the results: Config holds folder overrides and write-denied paths set by tests,
 * and Shares records open files so that conflicting opens, deletes and moves are refused.
 * CreateFileW must let go of the Shares lock before it builds the object that registers the file.
 */
#include "platform/win32/files.h"
#include "platform/win32/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/kernel_object.h"
#include "platform/win32/process_internal.h"
#include "platform/win32/testsupport_files.h"
#include "platform/win32/text.h"

extern char** environ;

namespace qel_platform {

// Null, empty and unconvertible paths all give an empty string, which callers treat as an error or
// a special case. Backslashes can be replaced after the conversion because the bytes of a
// multi-byte UTF-8 character are all 0x80 or above, so none of them looks like a separator.
std::string ToNativePath(LPCWSTR path) {
  if (!path || !*path) return std::string();
  // The length -1 makes the count include the terminator: for a\b it is 4, the buffer gets 4 bytes
  // and the resize below leaves 3.
  int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string ToNativePath(const std::u16string& path) { return ToNativePath(path.c_str()); }

// The size is passed explicitly, so n counts no terminator here. A failed conversion gives an
// empty string. Slashes stay forward; they are not turned back into backslashes.
std::u16string FromNativePath(const std::string& path) {
  if (path.empty()) return std::u16string();
  int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::u16string w(static_cast<size_t>(std::max(n, 0)), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), w.data(), n);
  return w;
}

constexpr long long kEpochDifference = 11644473600LL;  // seconds from 1601 to 1970

// Counts 100 ns ticks since 1601. One second and 250 ns after the Unix epoch gives 11644473601 *
// 10000000 + 2 = 116444736010000002. Times before 1601 are clamped to 0, since the result is
// unsigned.
ULONGLONG FileTimeFromUnix(long long seconds, long nanoseconds) {
  long long t = (seconds + kEpochDifference) * 10000000LL + nanoseconds / 100;
  return t < 0 ? 0 : static_cast<ULONGLONG>(t);
}

// The inverse of FileTimeFromUnix, down to 100 ns: 116444736010000002 gives 1 second and 200 ns.
// For times before 1970 the seconds are negative while the nanoseconds stay between 0 and
// 999999900, as timespec wants.
void UnixFromFileTime(ULONGLONG fileTime, long long* seconds, long* nanoseconds) {
  *seconds = static_cast<long long>(fileTime / 10000000ULL) - kEpochDifference;
  *nanoseconds = static_cast<long>((fileTime % 10000000ULL) * 100);
}

namespace {

// The mutex guards both containers. They are filled by the qeltest::platform functions and read by
// FolderFor and WriteDenied.
struct FolderConfig {
  std::mutex mutex;
  std::map<std::string, std::string> overrides;  // "LocalAppData" ... "Temp"
  // Absolute, normalized paths, so WriteDenied can compare them as text.
  std::vector<std::string> denied;
};

// Allocated once and never destroyed, so it can still be used by code that runs while static
// objects are being torn down.
FolderConfig& Config() {
  static auto* c = new FolderConfig();
  return *c;
}

DWORD ErrorFromErrno(int e, bool parentKnownMissing = false) { return Win32ErrorFromErrno(e, parentKnownMissing); }

// What opening a device as a file gives: the library reads and writes
// regular files only.
constexpr DWORD kNotAFileError = ERROR_INVALID_FUNCTION;

// Lets a failing call set its error and return FALSE in one statement.
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Works on the text alone: "name" gives ".", "/name" gives "/" and "/a/b" gives "/a".
std::string Parent(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// A parent that exists but is not a folder counts as missing too, so the caller's ENOENT becomes
// ERROR_PATH_NOT_FOUND and not ERROR_FILE_NOT_FOUND.
bool ParentMissing(const std::string& p) {
  struct stat st {};
  return ::stat(Parent(p).c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// Falls back to the root when getcwd fails, for example because the path does not fit the buffer,
// so Absolute still gets an absolute base.
std::string CurrentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string("/");
}

// "." and ".." resolved, repeated separators collapsed, no trailing one.
std::string Normalize(const std::string& p) {
  // The work is purely textual: no link is followed and nothing has to exist. "/a/./b/../c"
  // becomes "/a/c".
  bool absolute = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the part before it. With nothing left to remove it is dropped in an absolute
      // path, so "/.." is "/", but kept in a relative one, so "../x" stays as it is.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", is the current folder and not an empty
  // string.
  return out.empty() ? "." : out;
}

// A relative path is joined to the current folder before normalizing: with "/home/u" as the
// current folder, "x/../y" gives "/home/u/y".
std::string Absolute(const std::string& p) { return Normalize(!p.empty() && p[0] == '/' ? p : CurrentDir() + "/" + p); }

// Compares absolute forms, so a relative spelling of a denied path is caught too. The lock is held
// throughout; Absolute does not take it again.
bool WriteDenied(const std::string& native) {
  FolderConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.denied.empty()) return false;
  std::string a = Absolute(native);
  // A longer path matches only if a separator follows the prefix: a denied "/a/b" covers "/a/b/c"
  // but not "/a/bc".
  for (const auto& d : c.denied)
    if (a == d || (a.size() > d.size() && a.compare(0, d.size(), d) == 0 && a[d.size()] == '/')) return true;
  return false;
}

// Read-only means that no one has a write bit: 0444 is, 0644 is not. Folders and links never
// count.
bool ReadOnlyMode(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0; }

// FILETIME keeps the 64-bit tick count as two 32-bit halves; FromFt joins them again.
FILETIME ToFt(ULONGLONG t) { return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)}; }
ULONGLONG FromFt(const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
FILETIME FtOf(const struct timespec& ts) { return ToFt(FileTimeFromUnix(ts.tv_sec, ts.tv_nsec)); }

// Expects the result of lstat, not stat; otherwise links would be reported as their targets.
DWORD AttributesOf(const std::string& native, const struct stat& lst) {
  DWORD a = 0;
  if (S_ISLNK(lst.st_mode)) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    // A link to a folder carries both flags. A broken link, or one to a file, is only a reparse
    // point.
    if (::stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(lst.st_mode)) {
    a |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    a |= FILE_ATTRIBUTE_ARCHIVE;
    if (ReadOnlyMode(lst)) a |= FILE_ATTRIBUTE_READONLY;
  }
  // Without a slash, find_last_of gives npos and adding 1 wraps to 0, so the whole string is taken
  // as the name.
  std::string name = native.substr(native.find_last_of('/') + 1);
  // A leading dot stands for the hidden attribute, except in the entries "." and "..".
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  return a;
}

// HOME comes first, then the user database. The result is empty if neither names a folder.
std::string HomeDir() {
  const char* h = ::getenv("HOME");
  if (h && *h) return h;
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Accepts the variable only if it holds an absolute path; an unset, empty or relative value gives
// the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = ::getenv(name);
  return v && *v == '/' ? std::string(v) : fallback;
}

// Test overrides win over the environment. An empty result means that the folder is unknown, or
// that it lies under a home folder that could not be found.
std::string FolderFor(const std::string& which) {
  {
    // The inner block releases the lock before the environment and the user database are
    // consulted.
    FolderConfig& c = Config();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.overrides.find(which);
    if (it != c.overrides.end()) return it->second;
  }
  std::string home = HomeDir();
  if (which == "LocalAppData") return EnvOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (which == "RoamingAppData") return EnvOr("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
  if (which == "ProgramData") return "/var/lib";
  if (which == "CommonProgramFiles") return "/usr/lib";
  if (which == "Temp") return EnvOr("TMPDIR", "/tmp");
  return "";
}

// Creates each missing folder on the way to path. It returns a Win32 code and leaves the last
// error alone. An existing folder gives ERROR_ALREADY_EXISTS, which SHGetKnownFolderPath counts as
// success.
int MakeChain(const std::string& path) {
  std::string a = Absolute(path);
  struct stat st {};
  if (::stat(a.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  if (WriteDenied(a)) return ERROR_ACCESS_DENIED;
  // Starting after the leading slash avoids an empty first prefix. "/a/b" is made as "/a" with j =
  // 2, then "/a/b" with j = 4.
  size_t pos = 1;
  while (pos <= a.size()) {
    size_t j = a.find('/', pos);
    if (j == std::string::npos) j = a.size();
    std::string prefix = a.substr(0, j);
    // EEXIST is fine, since the upper folders usually exist and another process may create one at
    // the same moment. The stat below then makes sure it is a folder and not a file.
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return static_cast<int>(ErrorFromErrno(errno, true));
    if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    pos = j + 1;
  }
  return ERROR_SUCCESS;
}

// The state of one search behind a find handle. FindFirstFileW fills it and FindNextFileW goes on
// reading from the same directory stream.
class FindObject : public KernelObject {
 public:
  // Runs when the last reference goes, so a search that fails before it gets a handle closes its
  // stream as well.
  ~FindObject() override {
    if (dir) ::closedir(dir);
  }
  DIR* dir = nullptr;
  std::string folder;
  std::string pattern;
  bool single = false;  // a pattern without wildcards: one entry, already given
};

// Describes the entry itself and not a link's target, because it uses lstat. False means that the
// entry could not be read, for instance because it was deleted after readdir listed it.
bool FillFindData(const std::string& full, const std::string& name, LPWIN32_FIND_DATAW data) {
  struct stat lst {};
  if (::lstat(full.c_str(), &lst) != 0) return false;
  std::memset(data, 0, sizeof(*data));
  data->dwFileAttributes = AttributesOf(full, lst);
  if (name == "." || name == "..") data->dwFileAttributes &= ~DWORD(FILE_ATTRIBUTE_HIDDEN);
  data->ftCreationTime = FtOf(lst.st_ctim);
  data->ftLastAccessTime = FtOf(lst.st_atim);
  data->ftLastWriteTime = FtOf(lst.st_mtim);
  // Other kinds of entry keep the size 0 that memset gave them.
  if (S_ISREG(lst.st_mode)) {
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(lst.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(static_cast<ULONGLONG>(lst.st_size) & 0xFFFFFFFFu);
  }
  // The tag tells links apart by target: one to a folder is reported like a junction, any other as
  // a symbolic link.
  if (S_ISLNK(lst.st_mode))
    data->dwReserved0 = (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
  std::u16string w = FromNativePath(name);
  // A longer name is cut so that the terminator still fits into cFileName.
  size_t n = std::min<size_t>(w.size(), MAX_PATH - 1);
  std::copy_n(w.begin(), n, data->cFileName);
  data->cFileName[n] = 0;
  return true;
}

// Moves the stream on to the next entry that matches and can still be read; entries that vanish in
// the meantime are passed over. False means the end of the folder.
bool NextMatch(FindObject& f, LPWIN32_FIND_DATAW data) {
  if (!f.dir) return false;
  while (struct dirent* e = ::readdir(f.dir)) {
    std::string name = e->d_name;
    // Case is ignored as on Windows. The FNM_PERIOD term is multiplied to zero, so "*" also
    // matches names that start with a dot, "." and ".." among them.
    if (::fnmatch(f.pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD * 0) != 0) continue;
    std::string full = f.folder == "/" ? "/" + name : f.folder + "/" + name;
    if (FillFindData(full, name, data)) return true;
  }
  return false;
}

// Follows the Win32 convention for text results. "/tmp/" has 5 characters: a buffer of 6 is filled
// and gives 5, while a buffer of 5, or none, is left untouched and gives 6, the size needed with
// the terminator.
DWORD CopyOut(const std::u16string& w, DWORD length, LPWSTR buffer) {
  if (!buffer || length <= w.size()) return static_cast<DWORD>(w.size() + 1);
  std::copy(w.begin(), w.end(), buffer);
  buffer[w.size()] = 0;
  return static_cast<DWORD>(w.size());
}

}  // namespace

}  // namespace qel_platform

namespace qeltest::platform {
using namespace qel_platform;

// Replaces all earlier overrides, including those from SetKnownFolder, with one subfolder of root
// for each name. An empty root just clears them. The root must already exist, since only its
// direct subfolders are created.
void SetFolderRoot(const std::string& root) {
  static const char* kNames[] = {"LocalAppData", "RoamingAppData", "ProgramData", "CommonProgramFiles", "Temp"};
  FolderConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.overrides.clear();
  if (root.empty()) return;
  for (const char* n : kNames) {
    std::string p = root + "/" + n;
    ::mkdir(p.c_str(), 0777);
    c.overrides[n] = p;
  }
}

// The name must be spelled as FolderFor compares it, for example "LocalAppData". An empty path
// removes the override and brings the normal lookup back.
void SetKnownFolder(const std::string& which, const std::string& path) {
  FolderConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (path.empty())
    c.overrides.erase(which);
  else
    c.overrides[which] = path;
}

// A relative path is resolved now, so a later change of the current folder does not move the
// denied place.
void DenyWritesUnder(const std::string& path) {
  std::string a = Absolute(path);
  FolderConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.denied.push_back(a);
}

void ClearDeniedWrites() {
  FolderConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.denied.clear();
}

}  // namespace qeltest::platform


namespace {

// Share modes, within this process: every open file remembers what it was
// opened for and what it lets others do, and a conflicting open, delete or
// move fails with ERROR_SHARING_VIOLATION as on Windows. Bits: 1 read,
// 2 write, 4 delete (the FILE_SHARE_* values).
struct OpenFileKey {
  // Device and inode identify the file itself, so hard links and different spellings of a path
  // lead to the same entries.
  dev_t dev;
  ino_t ino;
  bool operator<(const OpenFileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
// Both fields use the FILE_SHARE_* bits, which lets one be masked with the other directly.
struct OpenFileUse {
  DWORD access;
  DWORD share;
};
struct ShareTable {
  std::mutex mutex;
  // One entry per open handle object, so a file opened twice has two. The pointer is only the
  // identity of its owner, by which the destructor finds the entry; it is not dereferenced.
  std::multimap<OpenFileKey, std::pair<const void*, OpenFileUse>> open;
};
ShareTable& Shares() {
  static auto* t = new ShareTable();
  return *t;
}

// Turns requested access into the matching share bits: GENERIC_READ with GENERIC_WRITE gives 1 | 2
// = 3. Access that is none of these gives 0 and so needs no permission from other handles.
DWORD AccessBits(DWORD access) {
  DWORD bits = 0;
  if (access & (GENERIC_READ | GENERIC_ALL)) bits |= FILE_SHARE_READ;
  if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_APPEND_DATA)) bits |= FILE_SHARE_WRITE;
  if (access & (DELETE | GENERIC_ALL)) bits |= FILE_SHARE_DELETE;
  return bits;
}

// With Shares().mutex held.
bool ShareConflictLocked(const OpenFileKey& key, DWORD access, DWORD share) {
  auto range = Shares().open.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    const OpenFileUse& u = it->second.second;
    // The check goes both ways: earlier openers must allow the new access, and the new one must
    // allow what they already do. With a file open for reading and sharing only reading, a writer
    // has 2 & ~1 = 2 and is refused.
    if ((access & ~u.share) || (u.access & ~share)) return true;
  }
  return false;
}

// For delete and move, which act on a path and register nothing. A file that cannot be examined
// counts as free of conflict, leaving the caller's own operation to report the error.
bool ShareConflict(const std::string& path, DWORD access, DWORD share) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(Shares().mutex);
  return ShareConflictLocked(OpenFileKey{st.st_dev, st.st_ino}, access, share);
}

// Ties the entry in the share table to the life of the object: it is added on construction and
// removed on destruction.
class SharedFileObject : public qel_platform::FdObject {
 public:
  // Takes the Shares lock, which is not recursive, so a caller that still held it would deadlock.
  SharedFileObject(int fd, OpenFileKey key, OpenFileUse use) : FdObject(fd, false), key_(key) {
    std::lock_guard<std::mutex> lock(Shares().mutex);
    Shares().open.emplace(key_, std::make_pair(static_cast<const void*>(this), use));
  }
  // The same file may have several entries, so only the one that carries this object's address is
  // erased.
  ~SharedFileObject() override {
    std::lock_guard<std::mutex> lock(Shares().mutex);
    auto range = Shares().open.equal_range(key_);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.first == this) {
        Shares().open.erase(it);
        break;
      }
  }

 private:
  OpenFileKey key_;
};

}  // namespace

using namespace qel_platform;

// Translates the request into open flags, refuses what Windows would refuse, checks the share
// table and only then opens. Failure gives INVALID_HANDLE_VALUE, not null. The last error is also
// set on success, to tell a new file from one that was already there.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE) {
  std::string p = ToNativePath(path);
  if (p.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool read = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
  const bool write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_APPEND_DATA)) != 0;
  // Append access without general write access becomes O_APPEND, so each write lands at the end
  // wherever the file position is.
  const bool appendOnly = (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL));
  int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  if (appendOnly) flags |= O_APPEND;
  bool creates = false;
  switch (disposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      creates = true;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | (write ? O_TRUNC : 0);
      creates = true;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      creates = true;
      break;
    case TRUNCATE_EXISTING:
      // Truncating needs write access, so the combination is refused before anything is touched.
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  const bool existed = ::stat(p.c_str(), &st) == 0;
  // Devices, pipes and sockets are turned away before open, since opening some of them has effects
  // of its own.
  if (existed && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    SetLastError(kNotAFileError);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && S_ISDIR(st.st_mode)) {
    // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS and without write access.
    if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || write || disposition == CREATE_NEW) {
      SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Replaces the flags built above, because O_CREAT or O_TRUNC would make opening a folder fail.
    flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  } else {
    // Creating a file changes the folder even when only read access is asked for, so it counts as
    // a write.
    if ((write || (creates && !existed)) && WriteDenied(p)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Tested by hand because a privileged user could open the file for writing despite its mode.
    if (existed && write && ReadOnlyMode(st)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Matters only when open creates the file, and the umask still applies. For an owner-only
  // descriptor the mask below turns 0666 into 0600 and 0444 into 0400.
  mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (sa && IsOwnerOnlyDescriptor(sa->lpSecurityDescriptor)) mode &= 0600;  // a new file is this user's alone
  const OpenFileUse use{AccessBits(access), share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
  // Checked before opening, so a refused CREATE_ALWAYS truncates nothing;
  // held until the new handle is registered.
  std::unique_lock<std::mutex> shareLock(Shares().mutex);
  // Compares with the files open in this process. Folders are not tracked and so do not conflict.
  if (existed && !S_ISDIR(st.st_mode) && ShareConflictLocked(OpenFileKey{st.st_dev, st.st_ino}, use.access, use.share)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // Opening a file on Windows never waits for a peer: a FIFO swapped in
  // after the check above must not block here either.
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    // ENXIO is what a non-blocking, write-only open of a FIFO without a reader gives. The errno
    // value was saved first because ParentMissing makes a system call of its own.
    SetLastError(e == EEXIST ? ERROR_FILE_EXISTS
                 : e == ENXIO ? kNotAFileError
                              : ErrorFromErrno(e, e == ENOENT && ParentMissing(p)));
    return INVALID_HANDLE_VALUE;
  }
  struct stat opened {};
  // The path may have come to mean something else since the first stat, so the type is checked
  // again on the descriptor itself.
  if (::fstat(fd, &opened) != 0 || (!S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode))) {
    ::close(fd);
    SetLastError(kNotAFileError);
    return INVALID_HANDLE_VALUE;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  shareLock.unlock();  // the object registers itself under the same lock
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
  // The code is kept and set again after InsertHandle, so whatever the calls in between leave
  // behind does not reach the caller.
  DWORD keep = GetLastError();
  std::shared_ptr<KernelObject> object;
  if (S_ISDIR(opened.st_mode))
    object = std::make_shared<FdObject>(fd, false);
  else
    object = std::make_shared<SharedFileObject>(fd, OpenFileKey{opened.st_dev, opened.st_ino}, use);
  HANDLE h = InsertHandle(std::move(object), sa && sa->bInheritHandle);
  SetLastError(keep);
  return h;
}

// Gives -1 for an unknown handle and for a pipe, so the calls below answer both with
// ERROR_INVALID_HANDLE.
static int FdOf(HANDLE h) {
  auto obj = LookupHandle(h);
  return obj && !obj->IsPipe() ? obj->Fd() : -1;
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
  int fd = FdOf(h);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  // The -1 marks an unknown method; the SEEK constants are not negative.
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
  off_t r = ::lseek(fd, static_cast<off_t>(distance.QuadPart), whence);
  if (r < 0) return Fail(131);  // ERROR_NEGATIVE_SEEK
  if (newPosition) newPosition->QuadPart = r;
  return TRUE;
}

// The 32-bit form of SetFilePointerEx, with the upper half passed in and out through distanceHigh.
DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distanceHigh, DWORD method) {
  LARGE_INTEGER d, out;
  // With an upper half, the lower one is taken as unsigned: high 1 and low 0 give 4294967296.
  // Without it the distance keeps its sign, so -1 moves back one byte.
  d.QuadPart = distanceHigh ? (LONGLONG(*distanceHigh) << 32) | DWORD(distance) : distance;
  if (!SetFilePointerEx(h, d, &out, method)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = out.u.HighPart;
  return out.u.LowPart;
}

// Cuts or extends the file at the current position; an extension reads as zeros. The position
// itself does not move.
BOOL SetEndOfFile(HANDLE h) {
  int fd = FdOf(h);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(fd, pos) != 0) return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

// A folder handle is accepted and has the size 0.
BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  int fd = FdOf(h);
  struct stat st {};
  if (fd < 0 || !size || ::fstat(fd, &st) != 0) return Fail(ERROR_INVALID_HANDLE);
  size->QuadPart = S_ISREG(st.st_mode) ? st.st_size : 0;
  return TRUE;
}

DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(h, &s)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(s.u.HighPart);
  return s.u.LowPart;
}

// Each output may be null. The creation time is taken from st_ctim, the same source as in
// FillFindData.
BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  int fd = FdOf(h);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return Fail(ERROR_INVALID_HANDLE);
  if (creation) *creation = FtOf(st.st_ctim);
  if (lastAccess) *lastAccess = FtOf(st.st_atim);
  if (lastWrite) *lastWrite = FtOf(st.st_mtim);
  return TRUE;
}

// The creation time is ignored, as futimens can set only the access and write times.
BOOL SetFileTime(HANDLE h, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  int fd = FdOf(h);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  struct timespec ts[2];
  const FILETIME* in[2] = {lastAccess, lastWrite};
  for (int i = 0; i < 2; ++i) {
    // A null or zero time means "leave it alone". UTIME_OMIT does that for each of the two
    // separately.
    if (!in[i] || FromFt(*in[i]) == 0) {
      ts[i].tv_sec = 0;
      ts[i].tv_nsec = UTIME_OMIT;
    } else {
      long long s;
      long ns;
      UnixFromFileTime(FromFt(*in[i]), &s, &ns);
      ts[i].tv_sec = static_cast<time_t>(s);
      ts[i].tv_nsec = ns;
    }
  }
  if (::futimens(fd, ts) != 0) return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

// Uses lstat, so a link is described as a link and a broken one still has attributes.
DWORD GetFileAttributesW(LPCWSTR path) {
  std::string p = ToNativePath(path);
  struct stat lst {};
  if (p.empty() || ::lstat(p.c_str(), &lst) != 0) {
    SetLastError(p.empty() ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, ParentMissing(p)));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(p, lst);
}

// Only the read-only attribute has an effect; the others are accepted and dropped.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  std::string p = ToNativePath(path);
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return Fail(p.empty() ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return TRUE;  // folders keep no read-only state here
  mode_t mode = st.st_mode & 07777;
  // Setting read-only takes 0644 to 0444. Clearing it gives the owner write access back, but only
  // if no write bit is left: 0444 becomes 0644, while 0664 stays.
  if (attributes & FILE_ATTRIBUTE_READONLY)
    mode &= ~mode_t(0222);
  else if ((mode & 0222) == 0)
    mode |= S_IWUSR;
  if (::chmod(p.c_str(), mode) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS, LPVOID info) {
  std::string p = ToNativePath(path);
  struct stat lst {};
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  if (p.empty() || ::lstat(p.c_str(), &lst) != 0) return Fail(p.empty() ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, ParentMissing(p)));
  // For a link the attributes describe the link, while times and size come from its target.
  // Starting from a copy of lst leaves a broken link with its own times.
  struct stat st = lst;
  if (S_ISLNK(lst.st_mode)) ::stat(p.c_str(), &st);
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes = AttributesOf(p, lst);
  d->ftCreationTime = FtOf(st.st_ctim);
  d->ftLastAccessTime = FtOf(st.st_atim);
  d->ftLastWriteTime = FtOf(st.st_mtim);
  ULONGLONG size = S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  std::string p = ToNativePath(path);
  struct stat lst {};
  if (p.empty() || ::lstat(p.c_str(), &lst) != 0) return Fail(p.empty() ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, ParentMissing(p)));
  // unlink asks for write permission on the folder and not on the file, so the read-only state has
  // to be checked here.
  if (S_ISDIR(lst.st_mode) || ReadOnlyMode(lst) || WriteDenied(p)) return Fail(ERROR_ACCESS_DENIED);
  // Deleting needs each open handle of the file to share deletion: one opened with read and write
  // sharing gives 4 & ~3 = 4, a conflict. Passing all share bits means that what the others do
  // with the file does not matter.
  if (ShareConflict(p, FILE_SHARE_DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
    return Fail(ERROR_SHARING_VIOLATION);
  if (::unlink(p.c_str()) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

// Makes one level only, so a missing parent gives ERROR_PATH_NOT_FOUND. An existing entry of
// whatever kind, even a broken link, gives ERROR_ALREADY_EXISTS.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  std::string p = ToNativePath(path);
  if (p.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (WriteDenied(p)) return Fail(ERROR_ACCESS_DENIED);
  const mode_t mode = (sa && IsOwnerOnlyDescriptor(sa->lpSecurityDescriptor)) ? 0700 : 0777;
  if (::mkdir(p.c_str(), mode) != 0) return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno, true));
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  std::string p = ToNativePath(path);
  struct stat lst {};
  if (p.empty() || ::lstat(p.c_str(), &lst) != 0) return Fail(p.empty() ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, ParentMissing(p)));
  if (WriteDenied(p)) return Fail(ERROR_ACCESS_DENIED);
  if (S_ISLNK(lst.st_mode)) {
    // A link to a folder is removed as the link, as a junction is.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (::unlink(p.c_str()) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
  }
  if (!S_ISDIR(lst.st_mode)) return Fail(ERROR_DIRECTORY);
  // POSIX lets rmdir report a folder that is not empty as either EEXIST or ENOTEMPTY; both end up
  // as ERROR_DIR_NOT_EMPTY.
  if (::rmdir(p.c_str()) != 0) return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(errno));
  return TRUE;
}

// Returns the error code itself and does not set the last error. Relative paths are refused, and
// the security attributes are not used.
int SHCreateDirectoryExW(void*, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
  std::string p = ToNativePath(path);
  if (p.empty() || p[0] != '/') return ERROR_BAD_PATHNAME;
  return MakeChain(p);
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  std::string f = ToNativePath(from), t = ToNativePath(to);
  if (f.empty() || t.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat fs {}, ts {};
  if (::lstat(f.c_str(), &fs) != 0) return Fail(ErrorFromErrno(errno, ParentMissing(f)));
  const bool targetExists = ::lstat(t.c_str(), &ts) == 0;
  if (targetExists && !(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
  // rename needs no write permission on the target, so a read-only file has to be protected here.
  // Folders are not replaced at all.
  if (targetExists && (S_ISDIR(ts.st_mode) || ReadOnlyMode(ts))) return Fail(ERROR_ACCESS_DENIED);
  if (WriteDenied(f) || WriteDenied(t)) return Fail(ERROR_ACCESS_DENIED);
  if (!S_ISDIR(fs.st_mode) && ShareConflict(f, FILE_SHARE_DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
    return Fail(ERROR_SHARING_VIOLATION);
  // The data is flushed before the rename, so that after a crash the new name does not stand for
  // contents that never reached the disk.
  if (flags & MOVEFILE_WRITE_THROUGH) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  // rename(2) swaps the name over in one step: a reader of `to` sees the
  // old file or the new one, never neither.
  if (::rename(f.c_str(), t.c_str()) != 0) {
    // rename cannot cross file systems. If the caller allows it, a file is copied and the source
    // removed afterwards, so a failed copy leaves the source in place with the error CopyFileW has
    // set.
    if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(fs.st_mode)) {
      if (!CopyFileW(from, to, FALSE)) return FALSE;
      ::unlink(f.c_str());
      return TRUE;
    }
    // The source was found above, so ENOENT here points to the target's folder.
    return Fail(ErrorFromErrno(errno, ParentMissing(t)));
  }
  // Flushing the folder makes the new name itself durable, not just the data behind it.
  if (flags & MOVEFILE_WRITE_THROUGH) {
    int dfd = ::open(Parent(t).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return TRUE;
}

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  std::string f = ToNativePath(from), t = ToNativePath(to);
  if (f.empty() || t.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat fs {}, ts {};
  if (::stat(f.c_str(), &fs) != 0) return Fail(ErrorFromErrno(errno, ParentMissing(f)));
  if (S_ISDIR(fs.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  const bool exists = ::stat(t.c_str(), &ts) == 0;
  if (exists && failIfExists) return Fail(ERROR_FILE_EXISTS);
  if (exists && (S_ISDIR(ts.st_mode) || ReadOnlyMode(ts))) return Fail(ERROR_ACCESS_DENIED);
  // Opening the target with O_TRUNC would empty the source if both were the same file, under a
  // second name or through a link.
  if (exists && ts.st_dev == fs.st_dev && ts.st_ino == fs.st_ino) return Fail(ERROR_SHARING_VIOLATION);
  if (WriteDenied(t)) return Fail(ERROR_ACCESS_DENIED);
  int in = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrorFromErrno(errno));
  int out = ::open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fs.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    // O_CREAT makes a missing file no error, so ENOENT means that the target's folder is missing.
    return Fail(ErrorFromErrno(e, e == ENOENT));
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may accept only part of the buffer, so the loop goes on from done until all n bytes
    // are out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  struct timespec times[2] = {fs.st_atim, fs.st_mtim};  // a copy keeps the last-write time
  ::futimens(out, times);
  ::close(in);
  ::close(out);
  if (!ok) return Fail(ERROR_WRITE_FAULT);
  return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  std::string p = ToNativePath(pattern);
  if (p.empty() || !data) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<FindObject>();
  auto slash = p.find_last_of('/');
  f->folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  f->pattern = slash == std::string::npos ? p : p.substr(slash + 1);
  if (f->pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Without wildcards the path is looked up directly and no folder is read. Marking the search as
  // single makes the next FindNextFileW report the end.
  if (f->pattern.find_first_of("*?") == std::string::npos) {
    if (!FillFindData(p, f->pattern, data)) {
      SetLastError(ErrorFromErrno(errno, ParentMissing(p)));
      return INVALID_HANDLE_VALUE;
    }
    f->single = true;
    return InsertHandle(f);
  }
  // On Windows "*.*" also matches names without a dot, which fnmatch would not.
  if (f->pattern == "*.*") f->pattern = "*";
  f->dir = ::opendir(f->folder.c_str());
  if (!f->dir) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!NextMatch(*f, data)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return InsertHandle(f);
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  auto f = LookupHandleAs<FindObject>(find);
  if (!f || !data) return Fail(ERROR_INVALID_HANDLE);
  // Running out of matches is reported as the error ERROR_NO_MORE_FILES, which is how a caller's
  // loop knows that it is done.
  if (f->single || !NextMatch(*f, data)) return Fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // The type is checked first, so a handle of another kind is not closed by mistake.
  if (!LookupHandleAs<FindObject>(find)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(find);
}

DWORD GetTempPathW(DWORD length, LPWSTR buffer) {
  std::string t = FolderFor("Temp");
  if (t.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // The result ends in a separator, as callers of the Windows function append a file name
  // directly.
  if (t.back() != '/') t += '/';
  return CopyOut(FromNativePath(t), length, buffer);
}

namespace {

// The casts matter because tolower is undefined for negative values, which bytes of UTF-8 text can
// be as plain char.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Tries the exact name, then a name differing only in case, since Windows ignores case, and last
// the Windows variables that stand for known folders. A variable that is set but empty counts as
// found.
bool LookupVariable(const std::string& name, std::string& value) {
  if (const char* v = std::getenv(name.c_str())) {
    value = v;
    return true;
  }
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq && eq != *e && EqualsNoCase(std::string(*e, static_cast<size_t>(eq - *e)), name.c_str())) {
      value = eq + 1;
      return true;
    }
  }
  struct Known {
    const char* variable;
    const char* folder;
  };
  static const Known kKnown[] = {{"LOCALAPPDATA", "LocalAppData"},   {"APPDATA", "RoamingAppData"},
                                 {"PROGRAMDATA", "ProgramData"},     {"ALLUSERSPROFILE", "ProgramData"},
                                 {"COMMONPROGRAMFILES", "CommonProgramFiles"}, {"TEMP", "Temp"},
                                 {"TMP", "Temp"}};
  for (const Known& k : kKnown) {
    if (!EqualsNoCase(name, k.variable)) continue;
    value = FolderFor(k.folder);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // A folder that could not be determined leaves the variable unknown, so its text stays
    // unexpanded.
    return !value.empty();
  }
  return false;
}

}  // namespace

// Returns the size needed with the terminator, whether or not it was written; the destination is
// filled only if everything fits. With HOME as "/home/u", "%HOME%/x" becomes 9 characters and
// gives 10.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string in(source), out;
  size_t i = 0;
  while (i < in.size()) {
    size_t close = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
    // A '%' with no partner, or one directly followed by another, is copied as it stands. The
    // second one is then looked at afresh.
    if (close == std::u16string::npos || close == i + 1) {
      out.push_back(in[i++]);
      continue;
    }
    std::string name = WideToUtf8(in.data() + i + 1, close - i - 1, nullptr), value;
    if (LookupVariable(name, value)) {
      out += FromNativePath(value);
      i = close + 1;
    } else {
      // An unknown name stays; its closing '%' may open the next one.
      out.append(in, i, close - i);
      // In "%no%HOME%" with "no" unknown, "%no" is copied and the scan goes on at the second '%',
      // so HOME is still expanded.
      i = close;
    }
  }
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (destination && size >= needed) {
    std::copy(out.begin(), out.end(), destination);
    destination[out.size()] = 0;
  }
  return needed;
}

DWORD GetCurrentDirectoryW(DWORD length, LPWSTR buffer) { return CopyOut(FromNativePath(CurrentDir()), length, buffer); }

// Works on the text and the current folder alone, so the file need not exist.
DWORD GetFullPathNameW(LPCWSTR path, DWORD length, LPWSTR buffer, LPWSTR* filePart) {
  std::string p = ToNativePath(path);
  if (p.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool trailing = p.back() == '/';
  std::string a = Absolute(p);
  // Normalizing drops a trailing separator. It is put back because it shows that the path names a
  // folder, and then there is no file part.
  if (trailing && a != "/") a += '/';
  std::u16string w = FromNativePath(a);
  DWORD n = CopyOut(w, length, buffer);
  // CopyOut returns exactly w.size() only when it has filled the buffer, so filePart is not set to
  // point into unwritten memory.
  if (filePart && buffer && n == w.size()) {
    auto slash = w.find_last_of(u'/');
    *filePart = (slash == std::u16string::npos || slash + 1 == w.size()) ? nullptr : buffer + slash + 1;
  }
  return n;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR folder, PLARGE_INTEGER freeToCaller, PLARGE_INTEGER total, PLARGE_INTEGER freeBytes) {
  std::string p = ToNativePath(folder);
  struct statvfs s {};
  if (::statvfs(p.empty() ? "." : p.c_str(), &s) != 0) return Fail(ErrorFromErrno(errno, true));
  // f_bavail leaves out the blocks reserved for privileged users, which f_bfree below includes.
  // Both are counted in units of f_frsize.
  if (freeToCaller) freeToCaller->QuadPart = static_cast<LONGLONG>(s.f_bavail) * static_cast<LONGLONG>(s.f_frsize);
  if (total) total->QuadPart = static_cast<LONGLONG>(s.f_blocks) * static_cast<LONGLONG>(s.f_frsize);
  if (freeBytes) freeBytes->QuadPart = static_cast<LONGLONG>(s.f_bfree) * static_cast<LONGLONG>(s.f_frsize);
  return TRUE;
}

// SHGetKnownFolderPath compares against these four ids and answers others with E_INVALIDARG.
const GUID FOLDERID_LocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
const GUID FOLDERID_RoamingAppData = {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
const GUID FOLDERID_ProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
const GUID FOLDERID_ProgramFilesCommon = {0xF7F1ED05, 0x9F6D, 0x47A2, {0xAA, 0xAE, 0x29, 0xD3, 0x17, 0xC6, 0xF0, 0x66}};

// On success the caller owns the string and frees it with CoTaskMemFree. On a later failure the
// output is already null.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE, LPWSTR* path) {
  if (!path) return E_INVALIDARG;
  *path = nullptr;
  std::string which = id == FOLDERID_LocalAppData        ? "LocalAppData"
                      : id == FOLDERID_RoamingAppData    ? "RoamingAppData"
                      : id == FOLDERID_ProgramData       ? "ProgramData"
                      : id == FOLDERID_ProgramFilesCommon ? "CommonProgramFiles"
                                                         : "";
  if (which.empty()) return E_INVALIDARG;
  std::string folder = FolderFor(which);
  if (folder.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Without this flag the path is returned whether or not the folder exists.
  if (flags & KF_FLAG_CREATE) {
    int r = MakeChain(folder);
    if (r != ERROR_SUCCESS && r != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(r);
  }
  std::u16string w = FromNativePath(folder);
  // Allocated with malloc because CoTaskMemFree below uses free; the two have to be changed
  // together.
  auto* out = static_cast<LPWSTR>(std::malloc((w.size() + 1) * sizeof(WCHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = 0;
  *path = out;
  return S_OK;
}

// COM's allocator; weak so the COM stand-in may define its own.
__attribute__((weak)) void CoTaskMemFree(LPVOID p) { std::free(p); }

// Follows links, so a broken link does not exist here, although GetFileAttributesW still describes
// it.
BOOL PathFileExistsW(LPCWSTR path) {
  std::string p = ToNativePath(path);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

BOOL PathIsDirectoryW(LPCWSTR path) {
  std::string p = ToNativePath(path);
  struct stat st {};
  // The true result is FILE_ATTRIBUTE_DIRECTORY and not TRUE, so test it against zero.
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FALSE;
}

// Only a leading separator makes a path absolute. A drive letter does not, and an empty path is
// relative.
BOOL PathIsRelativeW(LPCWSTR path) {
  std::string p = ToNativePath(path);
  return p.empty() || p[0] != '/';
}

BOOL PathIsPrefixW(LPCWSTR prefix, LPCWSTR path) {
  std::string a = ToNativePath(prefix), b = ToNativePath(path);
  if (a.empty() || b.empty()) return FALSE;
  a = Normalize(a);
  b = Normalize(b);
  if (a.size() > b.size()) return FALSE;
  if (strncasecmp(a.c_str(), b.c_str(), a.size()) != 0) return FALSE;
  // The prefix must end at a separator: "/a/b" is a prefix of "/a/b/c" but not of "/a/bc". Only
  // the root keeps its slash after normalizing, hence the test of a.back().
  return a.size() == b.size() || a.back() == '/' || b[a.size()] == '/';
}

BOOL PathStripToRootW(LPWSTR path) {
  if (!path || (path[0] != u'/' && path[0] != u'\\')) return FALSE;
  // Stays within the string even for a lone separator, where path[1] is the terminator. Relative
  // paths are left unchanged.
  path[1] = 0;
  path[0] = u'/';
  return TRUE;
}

BOOL PathCanonicalizeW(LPWSTR out, LPCWSTR path) {
  if (!out || !path) return Fail(ERROR_INVALID_PARAMETER);
  std::string p = ToNativePath(path);
  std::u16string w = p.empty() ? std::u16string() : FromNativePath(Normalize(p));
  // No size is passed in, so out must have room for MAX_PATH characters, terminator included.
  if (w.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = 0;
  return TRUE;
}

// Extends path in place, in a buffer of at least MAX_PATH characters; on failure it is left
// unchanged. Leading separators of more are removed, so "/a" with "/b" gives "/a/b". The joined
// path is then normalized, so "/a" with "../b" gives "/b".
BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
  if (!path) return FALSE;
  std::string a = ToNativePath(path), b = more ? ToNativePath(more) : std::string();
  while (!b.empty() && b[0] == '/') b.erase(0, 1);
  std::string joined = a.empty() ? b : b.empty() ? a : a + "/" + b;
  std::u16string w = joined.empty() ? std::u16string() : FromNativePath(Normalize(joined));
  if (w.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::copy(w.begin(), w.end(), path);
  path[w.size()] = 0;
  return TRUE;
}
