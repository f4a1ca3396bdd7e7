// Loading modules, their exports and resources, and the error codes.
#include "Fidelity.h"

namespace {

// Exercises the module loader and resource calls against files in the program's folder. The code
// tests load the module by full path, call its export and follow the reference count down to zero.
// The failure tests compare error codes for absent and malformed files. The resource tests read
// through one helper and compare the bytes with page.html and blob.bin on disk, first from the
// running program and then from a module mapped as data only.
const FidString kModule = W("fidelity_module") W(FID_DLL);

// Goes through find, load and lock, and returns the whole resource as bytes. The bracketed texts
// stand for failures, so a failed lookup shows up as a readable mismatch in FID_EQ.
std::string Resource(HMODULE m, LPCWSTR name, LPCWSTR type) {
  HRSRC r = FindResourceW(m, name, type);
  if (!r) return "<none>";
  HGLOBAL g = LoadResource(m, r);
  const void* p = LockResource(g);
  if (!p) return "<unlocked>";
  // Resource data carries its length separately and need not end in a zero, so the size is passed
  // explicitly and embedded zeros survive.
  return std::string(static_cast<const char*>(p), SizeofResource(m, r));
}

FID_TEST(modules, LoadLibraryCountsReferencesAndFindsExports) {
  const FidString path = fid::ProgramFolder() + kModule;
  HMODULE m = LoadLibraryW(path.c_str());
  FID_REQUIRE(m != nullptr);
  FID_EQ(GetModuleHandleW(kModule.c_str()), m);
  // A second load gives the same handle and adds a reference, which is why two FreeLibrary calls
  // follow.
  FID_EQ(LoadLibraryW(path.c_str()), m);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(m, "FidelityAnswer"));
  FID_REQUIRE(answer != nullptr);
  FID_EQ(answer(), 42);
  // Clears the thread's error so that a code left by an earlier call cannot satisfy the check
  // below.
  SetLastError(0);
  FID_EQ(GetProcAddress(m, "NoSuchExport"), static_cast<FARPROC>(nullptr));
  FID_ERROR(ERROR_PROC_NOT_FOUND);
  WCHAR name[1024];
  DWORD n = GetModuleFileNameW(m, name, 1024);
  FID_CHECK(n > kModule.size());
  // The first match must start exactly one module name before the end, so the path has to end with
  // the name and contain it nowhere earlier.
  FID_CHECK(FidString(name, n).find(kModule) == n - kModule.size());
  FID_CHECK(FreeLibrary(m));
  FID_EQ(GetModuleHandleW(kModule.c_str()), m);  // one reference left
  FID_CHECK(FreeLibrary(m));
  FID_EQ(GetModuleHandleW(kModule.c_str()), static_cast<HMODULE>(nullptr));
  FID_ERROR(ERROR_MOD_NOT_FOUND);
}

FID_TEST(modules, MissingAndInvalidFilesGiveTheWindowsCodes) {
  SetLastError(0);
  FID_EQ(LoadLibraryW((fid::ProgramFolder() + W("no_such_module") W(FID_DLL)).c_str()), static_cast<HMODULE>(nullptr));
  FID_ERROR(ERROR_MOD_NOT_FOUND);
  FID_EQ(LoadLibraryW(W("no_such_module") W(FID_DLL)), static_cast<HMODULE>(nullptr));
  FID_ERROR(ERROR_MOD_NOT_FOUND);
  fid::TempFolder dir;
  const FidString text = dir / (W("not_a_module") W(FID_DLL));
  FID_REQUIRE(fid::WriteText(text, "just some text, not a module\n"));
  FID_EQ(LoadLibraryW(text.c_str()), static_cast<HMODULE>(nullptr));
  FID_ERROR(ERROR_BAD_EXE_FORMAT);
  FID_EQ(GetModuleHandleW(W("no_such_module") W(FID_DLL)), static_cast<HMODULE>(nullptr));
  FID_ERROR(ERROR_MOD_NOT_FOUND);
}

FID_TEST(modules, TheProgramReadsItsOwnResourcesByNumberAndName) {
  const std::string page = fid::ReadText(fid::ProgramFolder() + W("page.html"));
  const std::string blob = fid::ReadText(fid::ProgramFolder() + W("blob.bin"));
  FID_REQUIRE(page.size() > 10);
  HMODULE self = GetModuleHandleW(nullptr);
  FID_EQ(Resource(self, MAKEINTRESOURCEW(109), MAKEINTRESOURCEW(23)), page);
  // The text form "#109" names the same resource as the integer 109, and a null module means the
  // program itself.
  FID_EQ(Resource(nullptr, W("#109"), W("#23")), page);
  FID_EQ(Resource(self, W("named"), MAKEINTRESOURCEW(10)), blob);  // names compare without case
  SetLastError(0);
  FID_EQ(FindResourceW(self, MAKEINTRESOURCEW(108), MAKEINTRESOURCEW(23)), static_cast<HRSRC>(nullptr));
  FID_ERROR(ERROR_RESOURCE_NAME_NOT_FOUND);
  FID_EQ(FindResourceW(self, MAKEINTRESOURCEW(109), MAKEINTRESOURCEW(777)), static_cast<HRSRC>(nullptr));
  FID_ERROR(ERROR_RESOURCE_TYPE_NOT_FOUND);
}

FID_TEST(modules, ADataFileModuleGivesResourcesButNoCode) {
  const FidString path = fid::ProgramFolder() + kModule;
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  FID_REQUIRE(m != nullptr);
  // A module loaded as code sits at an aligned base address with its low bits clear. A data-file
  // handle has a low bit set to tell the two apart.
  FID_CHECK((reinterpret_cast<ULONG_PTR>(m) & 3) != 0);
  FID_EQ(Resource(m, MAKEINTRESOURCEW(107), MAKEINTRESOURCEW(23)), fid::ReadText(fid::ProgramFolder() + W("page.html")));
  FID_EQ(GetProcAddress(m, "FidelityAnswer"), static_cast<FARPROC>(nullptr));
  FID_EQ(GetModuleHandleW(kModule.c_str()), static_cast<HMODULE>(nullptr));  // not loaded as code
  FID_CHECK(FreeLibrary(m));
}

}  // namespace
