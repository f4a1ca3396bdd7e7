/*
 * Checks the Win32 file and folder calls against a POSIX file system with GoogleTest. Tests that
 * touch the disk work in their own qeltest::TempDir, turn its native path into UTF-16 with W, and
 * make the Win32 call. GetLastError is read straight after the call it belongs to, since a later
 * call may change it. Some tests also use mkfifo, symlink, mkdir or stat directly, to set up or
 * confirm state without going through the layer. The known-folder test changes process-wide state,
 * the environment, so its steps depend on their order.
 */
#include "platform/win32/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <string>

#include "platform/win32/security.h"
#include "platform/win32/text.h"
#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_Common.h"

namespace {

using qel_platform::FromNativePath;
using qel_platform::ToNativePath;

// The result is usually kept in a named variable because c_str() points into it and must stay
// valid for the whole call.
std::u16string W(const std::string& s) { return FromNativePath(s); }

// The shell call hands over a buffer that the caller must release with CoTaskMemFree, so the text
// is copied first. A failure becomes "<failed>", which matches no expected folder and so shows up
// as an ordinary mismatch.
std::string Known(REFKNOWNFOLDERID id, DWORD flags = 0) {
  LPWSTR p = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, flags, nullptr, &p))) return "<failed>";
  std::string s = ToNativePath(p);
  CoTaskMemFree(p);
  return s;
}

TEST(Files, CreateWriteReadAndTruncateThroughHandles) {
  qeltest::TempDir dir;
  auto path = W(dir.str() + "\\a.txt");  // backslashes read as separators
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS succeeds whether or not the file existed; the last error tells the two apart,
  // ERROR_SUCCESS for a new file and ERROR_ALREADY_EXISTS for an existing one.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  LARGE_INTEGER size;
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 11);
  CloseHandle(h);

  h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // and truncated
  LARGE_INTEGER zero{}, pos{};
  zero.QuadPart = 0;
  // Moving zero bytes from FILE_END reports the length, so position 0 proves the 11 bytes written
  // earlier are gone.
  EXPECT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 0);
  CloseHandle(h);

  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // The parent folder is missing here, hence ERROR_PATH_NOT_FOUND; a missing name inside an
  // existing folder gives ERROR_FILE_NOT_FOUND.
  auto missing = W(dir.str() + "/nofolder/x.txt");
  EXPECT_EQ(CreateFileW(missing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A folder opened without FILE_FLAG_BACKUP_SEMANTICS is refused, even for reading.
  auto folder = W(dir.str());
  EXPECT_EQ(CreateFileW(folder.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A FIFO where a file should be: opening never waits for a peer and the
// FIFO is refused as a device would be, whatever the open asks for.
TEST(Files, AFifoWhereAFileShouldBeIsRefusedWithoutWaiting) {
  qeltest::TempDir dir;
  const std::string fifo = dir.str() + "/settings.config";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.str() + "/link.config";
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    DWORD access;
    DWORD disposition;
  } cases[] = {
      {"read", fifo, GENERIC_READ, OPEN_EXISTING},
      {"write", fifo, GENERIC_WRITE, OPEN_EXISTING},
      {"append", fifo, FILE_APPEND_DATA, OPEN_ALWAYS},
      {"replace", fifo, GENERIC_WRITE, CREATE_ALWAYS},
      {"read through a link", link, GENERIC_READ, OPEN_EXISTING},
      {"write through a link", link, GENERIC_WRITE, CREATE_ALWAYS},
  };
  for (const auto& c : cases) {
    auto path = W(c.path);
    // Opening one end of a FIFO normally blocks until the other end is opened, so the call runs on
    // its own thread and a hang becomes a reported failure. The error is read on that same thread,
    // before CloseHandle, because Win32 keeps the last error per thread.
    auto open = std::async(std::launch::async, [&] {
      HANDLE h = CreateFileW(path.c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition, 0, nullptr);
      DWORD error = GetLastError();
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      return std::make_pair(h, error);
    });
    if (open.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // O_RDWR makes this descriptor both reader and writer, so it releases an open blocked on
      // either end. It stays open until the thread has finished, because the lambda refers to path
      // and c, which end with this loop pass.
      int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // lets the blocked open return
      open.wait();
      ::close(peer);
      ADD_FAILURE() << c.name << ": the open waited for a peer";
      continue;
    }
    auto [h, error] = open.get();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_FUNCTION)) << c.name;
    // The FIFO must still be there: CREATE_ALWAYS may neither delete it nor put a regular file in
    // its place.
    struct stat st {};
    EXPECT_EQ(::stat(fifo.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.name;
  }
}

TEST(Files, APrivateFolderIsTheOwnersAlone) {
  qeltest::TempDir dir;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  auto priv = W(dir.str() + "/private");
  ASSERT_TRUE(CreateDirectoryW(priv.c_str(), &sa));
  LocalFree(sd);
  auto open = W(dir.str() + "/open");
  ASSERT_TRUE(CreateDirectoryW(open.c_str(), nullptr));
  struct stat st {};
  ASSERT_EQ(::stat((dir.str() + "/private").c_str(), &st), 0);
  // The mask 0077 keeps the group and other bits. Mode 0700 leaves 0 and passes, while 0750 would
  // leave 050 and fail.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(CreateDirectoryW(priv.c_str(), &sa), FALSE);  // an existing folder is never taken over
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST(Files, ReadOnlyAttributeBlocksWritesAndDeletesUntilCleared) {
  qeltest::TempDir dir;
  qeltest::WriteFile(dir.path() / "ro.txt", "x");
  auto p = W(dir.str() + "/ro.txt");
  EXPECT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_READONLY);
  // POSIX deletion depends on the folder's permissions rather than the file's, so a plain unlink
  // would succeed here; the layer has to honour the attribute itself.
  EXPECT_FALSE(DeleteFileW(p.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(p.c_str()));
  // INVALID_FILE_ATTRIBUTES has all its bits set, so it is compared as a whole value; testing a
  // single flag would read a failure as a match.
  EXPECT_EQ(GetFileAttributesW(p.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Files, FileTimesAreWindowsFileTimes) {
  qeltest::TempDir dir;
  qeltest::WriteFile(dir.path() / "t.txt", "x");
  auto p = W(dir.str() + "/t.txt");
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 2020-01-01T00:00:00Z is 132223104000000000 in 100 ns units since 1601.
  const ULONGLONG t = 132223104000000000ULL + 1234567;
  // The low half comes first in FILETIME, and the cast to DWORD drops the upper 32 bits of t.
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  FILETIME back{};
  EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &back));
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // Equality also requires the extra 1234567 ticks, 0.1234567 s, to survive the round trip.
  EXPECT_EQ((ULONGLONG(back.dwHighDateTime) << 32) | back.dwLowDateTime, t);
  CloseHandle(h);
  struct stat st {};
  ASSERT_EQ(::stat((dir.str() + "/t.txt").c_str(), &st), 0);
  // 132223104000000000 / 10000000 is 13222310400 seconds since 1601; less the 11644473600 seconds
  // between 1601 and 1970, that is 1577836800. The extra ticks only affect the nanoseconds.
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
}

TEST(Files, FoldersChainsMovesCopiesAndSearches) {
  qeltest::TempDir dir;
  auto deep = W(dir.str() + "/a/b/c");
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"relative/path", nullptr), ERROR_BAD_PATHNAME);
  EXPECT_TRUE(PathIsDirectoryW(deep.c_str()));
  auto b = W(dir.str() + "/a/b");
  // The folder still holds c, so it must not be removed along with its contents.
  EXPECT_FALSE(RemoveDirectoryW(b.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));

  qeltest::WriteFile(dir.path() / "new.txt", "new");
  qeltest::WriteFile(dir.path() / "old.txt", "old");
  auto from = W(dir.str() + "/new.txt"), to = W(dir.str() + "/old.txt");
  EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(qeltest::ReadFile(dir.path() / "old.txt"), "new");
  EXPECT_FALSE(PathFileExistsW(from.c_str()));

  // The move took new.txt away, so the first copy back succeeds even with failIfExists; the second
  // meets the file the first one made.
  EXPECT_TRUE(CopyFileW(to.c_str(), from.c_str(), TRUE));
  EXPECT_FALSE(CopyFileW(to.c_str(), from.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(qeltest::ReadFile(dir.path() / "new.txt"), "new");

  ASSERT_EQ(::symlink((dir.str() + "/a").c_str(), (dir.str() + "/link").c_str()), 0);
  auto pattern = W(dir.str() + "\\*");
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::map<std::string, DWORD> seen;
  // FindFirstFileW has already filled fd with the first entry, so the body runs before
  // FindNextFileW. The last error is read before FindClose and separates a finished listing from a
  // failed one.
  do {
    seen[ToNativePath(fd.cFileName)] = fd.dwFileAttributes;
  } while (FindNextFileW(f, &fd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(f));
  // The count is checked before the lookups below, because operator[] would add an entry for a
  // missing name.
  EXPECT_EQ(seen.size(), 6u);  // ".", "..", a, link, new.txt, old.txt
  EXPECT_EQ(seen["a"], static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(seen["link"], static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(seen["new.txt"], static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  auto link = W(dir.str() + "/link");
  EXPECT_TRUE(RemoveDirectoryW(link.c_str()));  // the link goes, its target stays
  EXPECT_TRUE(PathIsDirectoryW(deep.c_str()));
  // A search without matches gives no handle at all, so there is nothing to pass to FindClose.
  auto none = W(dir.str() + "/*.none");
  EXPECT_EQ(FindFirstFileW(none.c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Files, PathHelpers) {
  WCHAR buf[MAX_PATH];
  std::u16string base = u"/home/u\\data";
  std::copy(base.begin(), base.end(), buf);
  buf[base.size()] = 0;
  // The ".." removes "data", the "." disappears and the backslashes become "/", leaving
  // /home/u/x/y.txt.
  EXPECT_TRUE(PathAppendW(buf, u"..\\x\\.\\y.txt"));
  EXPECT_EQ(std::u16string(buf), u"/home/u/x/y.txt");
  EXPECT_TRUE(PathCanonicalizeW(buf, u"/a//b/./c/../d/"));
  EXPECT_EQ(std::u16string(buf), u"/a/b/d");
  EXPECT_TRUE(PathIsRelativeW(u"a\\b"));
  EXPECT_FALSE(PathIsRelativeW(u"\\a\\b"));
  // Prefixes compare without regard to case but by whole path components, so /home/u is no prefix
  // of /home/user.
  EXPECT_TRUE(PathIsPrefixW(u"/Home/U", u"/home/u/file"));
  EXPECT_FALSE(PathIsPrefixW(u"/home/u", u"/home/user"));
  WCHAR full[1024];
  DWORD n = GetFullPathNameW(u"/x/y/../z", 1024, full, nullptr);
  // On success the returned length leaves out the terminator, so n is the exact text length. When
  // the buffer is too small the terminator is counted: "/x/y" has 4 characters and needs 5.
  EXPECT_EQ(std::u16string(full, n), u"/x/z");
  EXPECT_EQ(GetFullPathNameW(u"/x/y", 2, full, nullptr), 5u);  // the size needed
}

TEST(Files, KnownFoldersFollowXdgAndTheTestRoot) {
  qeltest::TempDir dir;
  // The value is copied into a string because the setenv that follows may invalidate the pointer
  // from getenv.
  std::string savedConfig = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", (dir.str() + "/cfg").c_str(), 1);
  EXPECT_EQ(Known(FOLDERID_RoamingAppData), dir.str() + "/cfg");
  EXPECT_EQ(Known(FOLDERID_ProgramData), "/var/lib");
  if (savedConfig.empty())
    unsetenv("XDG_CONFIG_HOME");
  else
    setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);

  // The XDG checks above have to run before this root is set, as from here the folders resolve
  // beneath dir.
  qeltest::platform::ScopedFolderRoot root(dir.str());
  EXPECT_EQ(Known(FOLDERID_LocalAppData), dir.str() + "/LocalAppData");
  EXPECT_EQ(Known(FOLDERID_RoamingAppData), dir.str() + "/RoamingAppData");
  EXPECT_EQ(Known(FOLDERID_ProgramData), dir.str() + "/ProgramData");
  EXPECT_EQ(Known(FOLDERID_ProgramFilesCommon), dir.str() + "/CommonProgramFiles");
  WCHAR tmp[1024];
  DWORD n = GetTempPathW(1024, tmp);
  EXPECT_EQ(ToNativePath(std::u16string(tmp, n)), dir.str() + "/Temp/");
  EXPECT_EQ(GetTempPathW(3, tmp), n + 1);

  // This overrides one folder by name while the root is in effect. None of the three levels exists
  // yet, so KF_FLAG_CREATE has to make the whole chain.
  qeltest::platform::SetKnownFolder("RoamingAppData", dir.str() + "/made/on/demand");
  EXPECT_EQ(Known(FOLDERID_RoamingAppData, KF_FLAG_CREATE), dir.str() + "/made/on/demand");
  EXPECT_TRUE(PathIsDirectoryW(W(dir.str() + "/made/on/demand").c_str()));
  GUID unknown{};
  LPWSTR p = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, nullptr, &p), E_INVALIDARG);
}

TEST(Files, DeniedFoldersRefuseNewFilesAndFolders) {
  qeltest::TempDir dir;
  qeltest::platform::ScopedFolderRoot root(dir.str());
  // The denial belongs to the layer: the direct mkdir below still works, and the owner's write
  // permission on the folder shows that the refusals do not come from its mode bits.
  qeltest::platform::DenyWritesUnder(dir.str() + "/locked");
  ::mkdir((dir.str() + "/locked").c_str(), 0777);
  auto file = W(dir.str() + "/locked/f.txt");
  EXPECT_EQ(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Neither "sub" nor "deeper" exists, so the denial must reach below the locked folder's direct
  // children.
  auto sub = W(dir.str() + "/locked/sub/deeper");
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, sub.c_str(), nullptr), ERROR_ACCESS_DENIED);
  auto outside = W(dir.str() + "/lockedness.txt");  // a name that only begins the same
  HANDLE h = CreateFileW(outside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

}  // namespace
