// Files: replace and copy, attributes, enumeration, and their error codes.
#include "Fidelity.h"

#include <algorithm>

namespace {

// Runs one pair of names through the replace rules in order: refused without the flag, accepted
// with it, then refused because the successful move took the source away. Each step relies on the
// state the one before it left, so the calls can't be reordered.
FID_TEST(files, MoveFileExReplacesOnlyWhenAsked) {
  fid::TempFolder dir;
  const FidString a = dir / W("a.txt"), b = dir / W("b.txt");
  FID_REQUIRE(fid::WriteText(a, "new"));
  FID_REQUIRE(fid::WriteText(b, "old"));
  // Cleared so that the code expected after the refused move must come from that call and not from
  // an earlier one.
  SetLastError(0);
  FID_CHECK(!MoveFileExW(a.c_str(), b.c_str(), 0));
  FID_ERROR(ERROR_ALREADY_EXISTS);
  FID_CHECK(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  FID_EQ(fid::ReadText(b), std::string("new"));
  // A move leaves nothing under the old name. The same absence makes the next move fail, although
  // replacing is allowed there.
  FID_EQ(GetFileAttributesW(a.c_str()), INVALID_FILE_ATTRIBUTES);
  FID_ERROR(ERROR_FILE_NOT_FOUND);
  FID_CHECK(!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  FID_ERROR(ERROR_FILE_NOT_FOUND);
  // A folder moves as a whole.
  const FidString sub = dir / W("sub"), moved = dir / W("moved");
  FID_REQUIRE(CreateDirectoryW(sub.c_str(), nullptr));
  // The inner file is the evidence that the contents travel with the folder: it is read back under
  // the new folder name.
  FID_REQUIRE(fid::WriteText(sub + W("\\inner.txt"), "x"));
  FID_CHECK(MoveFileExW(sub.c_str(), moved.c_str(), 0));
  FID_EQ(fid::ReadText(moved + W("\\inner.txt")), std::string("x"));
}

// The last argument decides what happens to an existing target: TRUE refuses it, FALSE overwrites
// it. The target is missing at first, so the TRUE copy succeeds once and fails the second time.
FID_TEST(files, CopyFileKeepsTheSourceAndHonoursFailIfExists) {
  fid::TempFolder dir;
  const FidString a = dir / W("a.txt"), b = dir / W("b.txt");
  FID_REQUIRE(fid::WriteText(a, "content"));
  FID_CHECK(CopyFileW(a.c_str(), b.c_str(), TRUE));
  FID_EQ(fid::ReadText(b), std::string("content"));
  FID_EQ(fid::ReadText(a), std::string("content"));
  // The source gets a different text so that the final read can tell an overwrite from a copy that
  // did nothing: "second" instead of "content".
  FID_REQUIRE(fid::WriteText(a, "second"));
  SetLastError(0);
  FID_CHECK(!CopyFileW(a.c_str(), b.c_str(), TRUE));
  // The taken name is ERROR_FILE_EXISTS here, while MoveFileExW reports ERROR_ALREADY_EXISTS for
  // it. The two codes are distinct and must not be merged.
  FID_ERROR(ERROR_FILE_EXISTS);
  FID_CHECK(CopyFileW(a.c_str(), b.c_str(), FALSE));
  FID_EQ(fid::ReadText(b), std::string("second"));
  FID_CHECK(!CopyFileW((dir / W("missing.txt")).c_str(), b.c_str(), FALSE));
  FID_ERROR(ERROR_FILE_NOT_FOUND);
}

FID_TEST(files, AttributesOfFilesFoldersAndMissingPaths) {
  fid::TempFolder dir;
  const FidString f = dir / W("f.txt");
  FID_REQUIRE(fid::WriteText(f, "12345"));
  const DWORD fa = GetFileAttributesW(f.c_str());
  FID_CHECK(fa != INVALID_FILE_ATTRIBUTES);
  FID_EQ(fa & FILE_ATTRIBUTE_DIRECTORY, 0u);
  FID_CHECK(GetFileAttributesW(dir.path().c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FID_CHECK(GetFileAttributesExW(f.c_str(), GetFileExInfoStandard, &data));
  // The size is split in two 32-bit halves. The five bytes of "12345" fit in the low one, so the
  // high one must be zero.
  FID_EQ(data.nFileSizeLow, 5u);
  FID_EQ(data.nFileSizeHigh, 0u);
  // The exact time varies from run to run, so only the high half is tested. A FILETIME counts
  // 100-nanosecond steps from 1601, which makes that half nonzero for any present-day date.
  FID_CHECK(data.ftLastWriteTime.dwHighDateTime != 0);

  SetLastError(0);
  // Two kinds of absence have two codes: a missing last name in an existing folder is
  // ERROR_FILE_NOT_FOUND, a missing folder on the way is ERROR_PATH_NOT_FOUND.
  FID_EQ(GetFileAttributesW((dir / W("none.txt")).c_str()), INVALID_FILE_ATTRIBUTES);
  FID_ERROR(ERROR_FILE_NOT_FOUND);
  FID_EQ(GetFileAttributesW((dir / W("nodir\\none.txt")).c_str()), INVALID_FILE_ATTRIBUTES);
  FID_ERROR(ERROR_PATH_NOT_FOUND);

  FID_CHECK(SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_READONLY));
  FID_CHECK(GetFileAttributesW(f.c_str()) & FILE_ATTRIBUTE_READONLY);
  // The read-only attribute alone blocks the deletion. The same call succeeds below once the
  // attribute is cleared.
  FID_CHECK(!DeleteFileW(f.c_str()));
  FID_ERROR(ERROR_ACCESS_DENIED);
  // FILE_ATTRIBUTE_NORMAL means no other attribute is set, so writing it removes the read-only
  // bit.
  FID_CHECK(SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL));
  FID_EQ(GetFileAttributesW(f.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  FID_CHECK(DeleteFileW(f.c_str()));
  FID_CHECK(!DeleteFileW(f.c_str()));
  FID_ERROR(ERROR_FILE_NOT_FOUND);
}

// The attribute is checked against the access asked for: opening for writing is refused, while
// opening the same file for reading still works.
FID_TEST(files, AReadOnlyFileRefusesWriting) {
  FID_SKIP_UNDER_WINE("Wine keeps the read-only attribute as Unix permissions, which root passes");
  fid::TempFolder dir;
  const FidString f = dir / W("ro.txt");
  FID_REQUIRE(fid::WriteText(f, "x"));
  FID_CHECK(SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_READONLY));
  HANDLE h = CreateFileW(f.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FID_EQ(h, INVALID_HANDLE_VALUE);
  FID_ERROR(ERROR_ACCESS_DENIED);
  // Reached with a valid handle only when the refusal did not happen. Left open with share mode 0,
  // that handle would make the read open below fail as well.
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  FID_CHECK(h != INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Cleared at the end because a read-only file refuses deletion, which would get in the way of
  // emptying the temporary folder.
  SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Takes one name from absent to present and tries the dispositions along the way. OPEN_EXISTING
// must come first, while the file is missing, and the second CREATE_NEW needs the file the first
// one made.
FID_TEST(files, CreateFileDispositions) {
  fid::TempFolder dir;
  const FidString f = dir / W("d.txt");
  SetLastError(0);
  FID_EQ(CreateFileW(f.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  FID_ERROR(ERROR_FILE_NOT_FOUND);
  HANDLE h = CreateFileW(f.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  FID_REQUIRE(h != INVALID_HANDLE_VALUE);
  CloseHandle(h);
  FID_EQ(CreateFileW(f.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  FID_ERROR(ERROR_FILE_EXISTS);
  // Opens the existing file and keeps its contents. The handle tells success from failure here,
  // since the last error is nonzero even though the call worked.
  h = CreateFileW(f.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  FID_ERROR(ERROR_ALREADY_EXISTS);  // success, with the last error telling it existed
  CloseHandle(h);
  // CREATE_ALWAYS empties an existing file instead of failing, and reports its earlier presence in
  // the same way as OPEN_ALWAYS.
  h = CreateFileW(f.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  FID_ERROR(ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  // Even CREATE_ALWAYS creates only the file, not the folder it should be in.
  FID_EQ(CreateFileW((dir / W("nodir\\x.txt")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
         INVALID_HANDLE_VALUE);
  FID_ERROR(ERROR_PATH_NOT_FOUND);
}

FID_TEST(files, FindFirstFileListsAFolderAndEndsWithNoMoreFiles) {
  fid::TempFolder dir;
  FID_REQUIRE(fid::WriteText(dir / W("one.txt"), "1"));
  FID_REQUIRE(fid::WriteText(dir / W("two.log"), "22"));
  FID_REQUIRE(CreateDirectoryW((dir / W("sub")).c_str(), nullptr));
  std::vector<FidString> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir / W("*")).c_str(), &data);
  FID_REQUIRE(find != INVALID_HANDLE_VALUE);
  // FindFirstFileW has already filled in the first entry, so the body runs before FindNextFileW is
  // called. A plain while loop would lose that entry.
  do {
    names.push_back(data.cFileName);
    if (FidString(data.cFileName) == W("sub")) FID_CHECK(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (FidString(data.cFileName) == W("two.log")) FID_EQ(data.nFileSizeLow, 2u);
  } while (FindNextFileW(find, &data));
  // This code tells the normal end of a listing from a real failure. It has to be read before
  // another call, such as FindClose, can change it.
  FID_ERROR(ERROR_NO_MORE_FILES);
  FID_CHECK(FindClose(find));
  // The order of the entries depends on the file system, so they are sorted before comparing. The
  // "." and ".." entries are part of the listing and sort ahead of the letters.
  std::sort(names.begin(), names.end());
  const std::vector<FidString> want = {W("."), W(".."), W("one.txt"), W("sub"), W("two.log")};
  FID_CHECK(names == want);

  // Of the three entries made above only one.txt fits the pattern, so the first call delivers it
  // and the next one already fails.
  find = FindFirstFileW((dir / W("*.txt")).c_str(), &data);
  FID_REQUIRE(find != INVALID_HANDLE_VALUE);
  FID_EQ(FidString(data.cFileName), FidString(W("one.txt")));
  FID_CHECK(!FindNextFileW(find, &data));
  FindClose(find);

  SetLastError(0);
  // A pattern that matches nothing fails at the first call instead of giving an empty listing, so
  // there is no find handle to close. A missing folder is told apart by its own code.
  FID_EQ(FindFirstFileW((dir / W("*.none")).c_str(), &data), INVALID_HANDLE_VALUE);
  FID_ERROR(ERROR_FILE_NOT_FOUND);
  FID_EQ(FindFirstFileW((dir / W("nodir\\*")).c_str(), &data), INVALID_HANDLE_VALUE);
  FID_ERROR(ERROR_PATH_NOT_FOUND);
}

FID_TEST(files, FoldersCreateOnceAndRemoveOnlyWhenEmpty) {
  fid::TempFolder dir;
  const FidString sub = dir / W("sub");
  FID_CHECK(CreateDirectoryW(sub.c_str(), nullptr));
  SetLastError(0);
  FID_CHECK(!CreateDirectoryW(sub.c_str(), nullptr));
  FID_ERROR(ERROR_ALREADY_EXISTS);
  // The parent "a" does not exist, and CreateDirectoryW makes just the last level of a path.
  FID_CHECK(!CreateDirectoryW((dir / W("a\\b")).c_str(), nullptr));
  FID_ERROR(ERROR_PATH_NOT_FOUND);
  // This call makes the missing levels a and a\b as well. It returns its error code directly, so
  // the result is compared instead of the last error.
  FID_EQ(SHCreateDirectoryExW(nullptr, (dir / W("a\\b\\c")).c_str(), nullptr), ERROR_SUCCESS);
  FID_EQ(SHCreateDirectoryExW(nullptr, (dir / W("a\\b\\c")).c_str(), nullptr), ERROR_ALREADY_EXISTS);
  // One file is enough to make the removal fail. After it is deleted, the same call succeeds.
  FID_REQUIRE(fid::WriteText(sub + W("\\f"), "x"));
  FID_CHECK(!RemoveDirectoryW(sub.c_str()));
  FID_ERROR(ERROR_DIR_NOT_EMPTY);
  FID_CHECK(DeleteFileW((sub + W("\\f")).c_str()));
  FID_CHECK(RemoveDirectoryW(sub.c_str()));
}


// Each call is given the wrong kind of entry. DeleteFileW on a folder reports ERROR_ACCESS_DENIED,
// and RemoveDirectoryW on a file reports ERROR_DIRECTORY, so the two mistakes can be told apart by
// code.
FID_TEST(files, FilesAndFoldersAreNotMistakenForEachOther) {
  fid::TempFolder dir;
  const FidString sub = dir / W("sub"), f = dir / W("f.txt");
  FID_REQUIRE(CreateDirectoryW(sub.c_str(), nullptr));
  FID_REQUIRE(fid::WriteText(f, "x"));
  SetLastError(0);
  FID_CHECK(!DeleteFileW(sub.c_str()));
  FID_ERROR(ERROR_ACCESS_DENIED);
  FID_CHECK(!RemoveDirectoryW(f.c_str()));
  FID_ERROR(ERROR_DIRECTORY);
  FID_EQ(CreateFileW(sub.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
         INVALID_HANDLE_VALUE);
  FID_ERROR(ERROR_ACCESS_DENIED);
  // Differs from the refused open above only in FILE_FLAG_BACKUP_SEMANTICS, which is what
  // CreateFileW requires to give a handle to a folder.
  HANDLE h = CreateFileW(sub.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FID_CHECK(h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  FID_CHECK(GetFileAttributesW((sub + W("\\")).c_str()) & FILE_ATTRIBUTE_DIRECTORY);  // a trailing separator
  // A name without wildcards finds that one entry.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(sub.c_str(), &data);
  FID_REQUIRE(find != INVALID_HANDLE_VALUE);
  FID_EQ(FidString(data.cFileName), FidString(W("sub")));
  FID_CHECK(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  FindClose(find);
}

// Sharing is judged in both directions: the access a new open asks for must be allowed by the
// handles already open, and its own share mode must allow the access they hold.
FID_TEST(files, ShareModesRefuseConflictingOpens) {
  fid::TempFolder dir;
  const FidString f = dir / W("shared.txt");
  FID_REQUIRE(fid::WriteText(f, "x"));
  // Share mode 0 allows no other open, so the second one fails although it only reads and is
  // itself willing to share.
  HANDLE exclusive = CreateFileW(f.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FID_REQUIRE(exclusive != INVALID_HANDLE_VALUE);
  SetLastError(0);
  HANDLE second = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  FID_EQ(second, INVALID_HANDLE_VALUE);
  FID_ERROR(ERROR_SHARING_VIOLATION);
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  CloseHandle(exclusive);
  HANDLE reader = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  second = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  FID_CHECK(second != INVALID_HANDLE_VALUE);  // readers that share reading
  HANDLE writer = CreateFileW(f.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  FID_EQ(writer, INVALID_HANDLE_VALUE);  // they did not share writing
  FID_ERROR(ERROR_SHARING_VIOLATION);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  CloseHandle(second);
  // Deleting an open file needs FILE_SHARE_DELETE from its openers.
  FID_CHECK(!DeleteFileW(f.c_str()));
  FID_ERROR(ERROR_SHARING_VIOLATION);
  // The reader is the last handle still open. Once it is closed, the deletion that was just
  // refused goes through.
  CloseHandle(reader);
  FID_CHECK(DeleteFileW(f.c_str()));
}


FID_TEST(files, PointersSizesAndAppendOnlyWrites) {
  fid::TempFolder dir;
  const FidString f = dir / W("p.txt");
  HANDLE h = CreateFileW(f.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  FID_REQUIRE(h != INVALID_HANDLE_VALUE);
  DWORD n = 0;
  FID_CHECK(WriteFile(h, "0123456789", 10, &n, nullptr));
  LARGE_INTEGER size{}, to{}, at{};
  FID_CHECK(GetFileSizeEx(h, &size));
  FID_EQ(size.QuadPart, 10);
  // Counted from the end of ten bytes, -3 lands on offset 7, so a read of eight bytes returns only
  // the remaining "789".
  to.QuadPart = -3;
  FID_CHECK(SetFilePointerEx(h, to, &at, FILE_END));
  FID_EQ(at.QuadPart, 7);
  char buf[8] = {};
  FID_CHECK(ReadFile(h, buf, 8, &n, nullptr));
  FID_EQ(std::string(buf, n), std::string("789"));
  FID_CHECK(ReadFile(h, buf, 8, &n, nullptr));  // at the end: success with nothing read
  FID_EQ(n, 0u);
  // SetEndOfFile cuts at the current pointer, so moving to 4 first leaves "0123".
  to.QuadPart = 4;
  FID_CHECK(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  FID_CHECK(SetEndOfFile(h));
  FID_CHECK(GetFileSizeEx(h, &size));
  FID_EQ(size.QuadPart, 4);
  to.QuadPart = -1;
  SetLastError(0);
  FID_CHECK(!SetFilePointerEx(h, to, nullptr, FILE_BEGIN));  // before the start
  FID_ERROR(131);  // ERROR_NEGATIVE_SEEK
  CloseHandle(h);
  // Append-only access writes at the end whatever the pointer says.
  h = CreateFileW(f.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  FID_REQUIRE(h != INVALID_HANDLE_VALUE);
  // The pointer is set to the start on purpose. A write that obeyed it would give "ab23", while
  // appending gives "0123ab".
  to.QuadPart = 0;
  SetFilePointerEx(h, to, nullptr, FILE_BEGIN);
  FID_CHECK(WriteFile(h, "ab", 2, &n, nullptr));
  CloseHandle(h);
  FID_EQ(fid::ReadText(f), std::string("0123ab"));
}

}  // namespace

namespace {

// Returned paths compare by their file part and folder, whatever separator.
FidString FilePart(const FidString& p) {
  // Cuts after the last separator of either kind. A path without one is returned whole, and one
  // that ends in a separator gives an empty string.
  size_t slash = p.find_last_of(W("\\/"));
  return slash == FidString::npos ? p : p.substr(slash + 1);
}

FID_TEST(files, SearchPathFindsNamesInTheFoldersGiven) {
  fid::TempFolder dir;
  FID_REQUIRE(fid::WriteText(dir / W("tool"), "x"));
  FID_REQUIRE(fid::WriteText(dir / W("tool.exe"), "x"));
  FID_REQUIRE(fid::WriteText(dir / W("lib.dat"), "x"));
  // Trailing separators are stripped so that the folder is passed in one form. The empty test
  // comes first because back() must not be called on an empty string.
  FidString folder = dir.path();
  while (!folder.empty() && (folder.back() == W('\\') || folder.back() == W('/'))) folder.pop_back();
  WCHAR buf[MAX_PATH + 1];
  LPWSTR part = nullptr;
  // On success the count leaves out the terminator, so a result that fits in MAX_PATH + 1
  // characters is at most MAX_PATH.
  DWORD n = SearchPathW(folder.c_str(), W("tool"), nullptr, MAX_PATH + 1, buf, &part);
  FID_REQUIRE(n > 0 && n <= MAX_PATH);
  FID_EQ(static_cast<DWORD>(FidString(buf).size()), n);
  FID_EQ(FilePart(buf), FidString(W("tool")));
  // The pointer refers into buf, so it has to be checked before the next search overwrites the
  // buffer.
  FID_CHECK(part != nullptr && FidString(part) == W("tool"));
  // The extension is added only to a name without one.
  n = SearchPathW(folder.c_str(), W("tool"), W(".exe"), MAX_PATH + 1, buf, nullptr);
  FID_REQUIRE(n > 0);
  FID_EQ(FilePart(buf), FidString(W("tool.exe")));
  n = SearchPathW(folder.c_str(), W("lib.dat"), W(".exe"), MAX_PATH + 1, buf, nullptr);
  FID_REQUIRE(n > 0);
  FID_EQ(FilePart(buf), FidString(W("lib.dat")));
  // A short buffer gets the size needed, terminator included.
  const DWORD full = SearchPathW(folder.c_str(), W("tool"), nullptr, MAX_PATH + 1, buf, nullptr);
  WCHAR small[2];
  // Two characters can't hold the path, so the result is a size and not a length: the length of
  // the successful call plus one for the terminator.
  FID_EQ(SearchPathW(folder.c_str(), W("tool"), nullptr, 2, small, nullptr), full + 1);
  SetLastError(0);
  FID_EQ(SearchPathW(folder.c_str(), W("nothing-here"), nullptr, MAX_PATH + 1, buf, nullptr), static_cast<DWORD>(0));
  FID_ERROR(ERROR_FILE_NOT_FOUND);
}

FID_TEST(files, SearchPathWithoutFoldersFindsSystemPrograms) {
  WCHAR buf[MAX_PATH + 1];
  // The platform's programs: cmd.exe there, sh (no extension) here.
  const WCHAR* program = FID_WINDOWS ? W("cmd") : W("sh");
  const WCHAR* extension = FID_WINDOWS ? W(".exe") : nullptr;
  // A null folder makes the call use the system's own search order instead of a given folder.
  const DWORD n = SearchPathW(nullptr, program, extension, MAX_PATH + 1, buf, nullptr);
  FID_REQUIRE(n > 0 && n <= MAX_PATH);
  FidString name = FilePart(buf);
  // Folds ASCII capitals only, so that CMD.EXE and cmd.exe compare equal. Other characters pass
  // unchanged.
  for (auto& c : name) c = static_cast<WCHAR>(c >= W('A') && c <= W('Z') ? c - W('A') + W('a') : c);
  FID_EQ(name, FidString(FID_WINDOWS ? W("cmd.exe") : W("sh")));
}

}  // namespace
