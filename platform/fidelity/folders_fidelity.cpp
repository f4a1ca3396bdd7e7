// Known folders, the temporary folder and full paths.
#include "Fidelity.h"

namespace {

// The length is tested before p[1] and p[2] are read, so short strings are rejected without
// reading past their end. A path such as C:name does not count, because without the separator it
// depends on the drive's current folder.
bool IsAbsolute(const FidString& p) {
  if (p.size() >= 3 && p[1] == W(':') && (p[2] == W('\\') || p[2] == W('/'))) return true;  // X:\ on Windows
  return !FID_WINDOWS && !p.empty() && p[0] == W('/');
}

bool IsSeparator(WCHAR c) { return c == W('\\') || c == W('/'); }

FID_TEST(folders, KnownFoldersAreExistingAbsoluteFolders) {
  const GUID* ids[] = {&FOLDERID_LocalAppData, &FOLDERID_RoamingAppData, &FOLDERID_ProgramData,
                       &FOLDERID_ProgramFilesCommon};
  for (const GUID* id : ids) {
    LPWSTR path = nullptr;
    FID_EQ(SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path), S_OK);
    FID_REQUIRE(path != nullptr);
    const FidString p = path;
    // The string belongs to the caller and is freed here, after its text has been copied into p
    // for the checks that follow.
    CoTaskMemFree(path);
    FID_CHECK(IsAbsolute(p));
    FID_CHECK(!IsSeparator(p.back()));  // no trailing separator
    const DWORD attributes = GetFileAttributesW(p.c_str());
    FID_CHECK(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
  }
  LPWSTR a = nullptr, b = nullptr;
  SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &a);
  SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &b);
  FID_CHECK(FidString(a) != FidString(b));
  CoTaskMemFree(a);
  CoTaskMemFree(b);
}

FID_TEST(folders, TempPathEndsWithASeparatorAndReportsItsLength) {
  WCHAR buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  FID_REQUIRE(n > 0 && n <= MAX_PATH);
  FID_EQ(static_cast<DWORD>(FidString(buf).size()), n);
  // The count leaves out the terminator, so n - 1 is the index of the last character.
  FID_CHECK(IsSeparator(buf[n - 1]));
  FID_CHECK(IsAbsolute(buf));
  FID_CHECK(GetFileAttributesW(buf) & FILE_ATTRIBUTE_DIRECTORY);
  // Too small a buffer: the size needed, with the terminator.
  WCHAR tiny[2];
  FID_EQ(GetTempPathW(2, tiny), n + 1);
}

FID_TEST(folders, FullPathNamesResolveDotsAndNameTheFilePart) {
  fid::TempFolder dir;
  WCHAR out[MAX_PATH];
  LPWSTR part = nullptr;
  // The x\.. pair cancels out and the single dot is dropped, which leaves y\name.txt. The test
  // creates neither x nor y, as the resolution works on the text alone.
  const FidString in = dir / W("x\\..\\y\\.\\name.txt");
  const DWORD n = GetFullPathNameW(in.c_str(), MAX_PATH, out, &part);
  FID_REQUIRE(n > 0 && n < MAX_PATH);
  FidString got(out, n);
  // Both sides are brought to backslashes, so that the comparison judges how the dots were
  // resolved and not which separator was used.
  for (auto& c : got)
    if (c == W('/')) c = W('\\');
  FidString want = dir / W("y\\name.txt");
  for (auto& c : want)
    if (c == W('/')) c = W('\\');
  FID_EQ(got, want);
  FID_REQUIRE(part != nullptr);
  FID_EQ(FidString(part), FidString(W("name.txt")));
}


FID_TEST(folders, AnUnknownFolderIdIsAnInvalidArgument) {
  const GUID unknown = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Starts as a non-null value so that the null expected below must have been written by the
  // failing call.
  LPWSTR path = reinterpret_cast<LPWSTR>(1);
  const HRESULT hr = SHGetKnownFolderPath(unknown, 0, nullptr, &path);
  // Windows documents E_INVALIDARG for a folder the system does not have;
  // Wine answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
  if (!fid::UnderWine()) FID_EQ(hr, E_INVALIDARG);
  FID_CHECK(FAILED(hr));
  FID_EQ(path, static_cast<LPWSTR>(nullptr));
  CoTaskMemFree(path);
}

FID_TEST(folders, ShortBuffersGetTheSizeNeeded) {
  fid::TempFolder dir;
  const FidString in = dir / W("name.txt");
  WCHAR tiny[4];
  const DWORD need = GetFullPathNameW(in.c_str(), 4, tiny, nullptr);
  FID_EQ(need, static_cast<DWORD>(in.size() + 1));  // with the terminator
  // The program's own name: truncated and terminated, with the error set.
  WCHAR name[6];
  SetLastError(0);
  // A result equal to the buffer size is the sign of truncation. With six characters, five belong
  // to the name and the last is the terminator.
  FID_EQ(GetModuleFileNameW(nullptr, name, 6), 6u);
  // Wine keeps the Windows XP form here: truncated without a terminator
  // and no error.
  if (!fid::UnderWine()) {
    FID_EQ(name[5], 0);
    FID_ERROR(ERROR_INSUFFICIENT_BUFFER);
  }
}

}  // namespace

namespace {

// Passes on the raw count through needed even if the text did not fit. The returned string is
// empty on failure and on overflow, so it can't be told from an empty expansion without that
// count.
FidString Expand(const WCHAR* text, DWORD* needed = nullptr) {
  WCHAR buf[2048];
  DWORD n = ExpandEnvironmentStringsW(text, buf, 2048);
  if (needed) *needed = n;
  return n > 0 && n <= 2048 ? FidString(buf) : FidString();
}

FID_TEST(folders, FolderVariablesExpandToTheKnownFolders) {
  LPWSTR local = nullptr;
  FID_REQUIRE_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local), S_OK);
  const FidString expected = FidString(local) + W("\\Tessaron\\x.log");
  CoTaskMemFree(local);
  DWORD needed = 0;
  FID_EQ(Expand(W("%LOCALAPPDATA%\\Tessaron\\x.log"), &needed), expected);
  FID_EQ(needed, static_cast<DWORD>(expected.size() + 1));
  // The lower-case spelling must give the same folder, since Windows looks up environment
  // variables without regard to case.
  FID_EQ(Expand(W("%localappdata%\\Tessaron\\x.log")), expected);
}

FID_TEST(folders, UnknownVariablesAndLonePercentsStay) {
  FID_EQ(Expand(W("%QEL_NO_SUCH_VARIABLE_42%\\a")), FidString(W("%QEL_NO_SUCH_VARIABLE_42%\\a")));
  FID_EQ(Expand(W("100%")), FidString(W("100%")));
  FID_EQ(Expand(W("")), FidString());
  WCHAR small[4] = {W('x'), 0, 0, 0};
  const DWORD n = ExpandEnvironmentStringsW(W("plain text"), small, 4);
  // The ten characters of "plain text" and the terminator make 11, reported although the buffer
  // holds only four.
  FID_EQ(n, static_cast<DWORD>(11));
}

}  // namespace
