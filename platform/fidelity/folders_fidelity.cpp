// Known folders, the temporary folder and full paths.
#include "Fidelity.h"

namespace {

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
  const FidString in = dir / W("x\\..\\y\\.\\name.txt");
  const DWORD n = GetFullPathNameW(in.c_str(), MAX_PATH, out, &part);
  FID_REQUIRE(n > 0 && n < MAX_PATH);
  FidString got(out, n);
  for (auto& c : got)
    if (c == W('/')) c = W('\\');
  FidString want = dir / W("y\\name.txt");
  for (auto& c : want)
    if (c == W('/')) c = W('\\');
  FID_EQ(got, want);
  FID_REQUIRE(part != nullptr);
  FID_EQ(FidString(part), FidString(W("name.txt")));
}

}  // namespace
