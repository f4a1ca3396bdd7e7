/*
 * Resolves the folders the library works with: system folders, the paths of the host program and
 * of this module, the temp folder and the kit's own data folders. GetKnownFolder supplies the base
 * paths from which the kit's paths are joined. Data folder requests go through FilledCache, which
 * makes the choice once under a mutex and hands out copies until the cache is reset. A lookup that
 * fails returns false and leaves its output empty.
 */
#include "core/runtime/SdkFolders.h"

#include <mutex>

#include "core/runtime/FileUtils.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/win32.h"
#include "core/runtime/ModuleGlobals.h"

namespace Tessaron::QELDesktopSDK {

// Declared by the system utilities; until a definition is linked in, the
// process counts as an ordinary user's.
bool IsLocalSystemOrServiceCached() __attribute__((weak));

namespace {

constexpr char16_t kMaker[] = u"Tessaron";
constexpr char16_t kSdkFolder[] = u"QELSDK";
// A chosen data path longer than this is dropped to empty, which the getters report as having no
// folder.
constexpr size_t kMaxFolderChars = 1024;

struct DataFolderCache {
  std::mutex mutex;  // the two paths are filled together
  bool filled = false;
  std::u16string data;
  std::u16string alternate;
};

DataFolderCache& Cache() {
  static DataFolderCache& c = ModuleGlobal(new DataFolderCache());
  return c;
}

// The shell allocates the string, so it has to be released with CoTaskMemFree once it has been
// copied.
bool KnownFolderPath(REFKNOWNFOLDERID id, std::u16string& out) {
  LPWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p);
  if (FAILED(hr) || !p) {
    if (p) CoTaskMemFree(p);
    out.clear();
    return false;
  }
  out = p;
  CoTaskMemFree(p);
  return true;
}

bool ModuleFile(HMODULE module, std::u16string& out) {
  std::u16string buf(1024, u'\0');
  // GetModuleFileNameW returns the full buffer size when it had to cut the path, so only a smaller
  // count is a complete path. A path of 1500 characters fills the first buffer of 1024 and fits on
  // the second round, with 2048.
  for (;;) {
    DWORD n = GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      out.clear();
      return false;
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  CanonicalizePath(buf, out);
  return true;
}

std::u16string KitFolder(const std::u16string& base) {
  std::u16string a, b;
  PathAppend(base, a, kMaker);
  PathAppend(a, b, kSdkFolder);
  return b;
}

}  // namespace

// Finds the module by the address of this very function, so the answer is the library or program
// the code was linked into. The reference count is left unchanged, so callers must not free the
// handle.
HMODULE GetThisModule() {
  HMODULE m = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&GetThisModule), &m);
  return m;
}

bool GetKnownFolder(int kind, std::u16string& out, bool create) {
  out.clear();
  bool ok = false;
  switch (kind) {
    case kFolderLocalAppData:
      ok = KnownFolderPath(FOLDERID_LocalAppData, out);
      break;
    case kFolderRoamingAppData:
      ok = KnownFolderPath(FOLDERID_RoamingAppData, out);
      break;
    case kFolderProgramData:
      ok = KnownFolderPath(FOLDERID_ProgramData, out);
      break;
    case kFolderCommonProgramFiles:
      ok = KnownFolderPath(FOLDERID_ProgramFilesCommon, out);
      break;
    case kFolderHostExePath:
    case kFolderHostExePath2:
      ok = ModuleFile(nullptr, out);
      break;
    case kFolderModulePath:
    case kFolderModulePath2:
      ok = ModuleFile(GetThisModule(), out);
      break;
    case kFolderHostExeFolder:
    case kFolderHostExeFolder2: {
      std::u16string exe;
      ok = ModuleFile(nullptr, exe);
      if (ok) GetParentFolder(exe, out);
      break;
    }
    default:
      return false;
  }
  // The outcome of the creation is not checked: a true result means the path is known, not that
  // the folder exists.
  if (ok && create) CreateFolder(out);
  return ok && !out.empty();
}

bool GetTempFolder(std::u16string& out) {
  WCHAR buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // When the buffer is too small, GetTempPathW returns the size it needs, so a count above
  // MAX_PATH means that `buf` holds no usable path.
  if (n == 0 || n > MAX_PATH) {
    out.clear();
    return false;
  }
  out.assign(buf, n);
  return true;
}

// A weak function without a definition has a null address, so the address is tested before the
// call.
bool UseMachineDataFolder() { return IsLocalSystemOrServiceCached && IsLocalSystemOrServiceCached(); }

// An existing folder is tested by really creating a file in it. For a missing one the nearest
// existing ancestor answers: if only C:\Data exists, C:\Data\Tessaron\QELSDK is judged by C:\Data.
// The climb ends with false when there is no further parent.
bool IsFolderWritable(const std::u16string& path) {
  if (path.empty()) return false;
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    std::u16string parent;
    GetParentFolder(path, parent);
    if (parent.empty() || PathsEqual(parent, path)) return false;
    return IsFolderWritable(parent);
  }
  // The process and thread ids in the name keep probes running at the same time apart.
  std::u16string stem = u"canWrite" + Utf8ToWideString(std::to_string(GetCurrentProcessId()));
  std::u16string probe = MakeUniqueFileName(path, stem, Utf8ToWideString(std::to_string(GetCurrentThreadId())));
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  DeleteFileForced(probe);
  return true;
}

// The preferred folder wins if it is writable; otherwise the ProgramData one takes its place,
// without a probe of its own, and the preferred one becomes the alternate. With useMachineFolder
// set, both candidates are the same ProgramData path.
void ChooseSdkDataFolders(bool useMachineFolder, std::u16string& dataFolder, std::u16string& alternateFolder) {
  std::u16string first, machine;
  GetKnownFolder(useMachineFolder ? kFolderProgramData : kFolderRoamingAppData, first, false);
  GetKnownFolder(kFolderProgramData, machine, false);
  std::u16string a = first.empty() ? std::u16string() : KitFolder(first);
  std::u16string b = machine.empty() ? std::u16string() : KitFolder(machine);
  if (IsFolderWritable(a)) {
    dataFolder = a;
    alternateFolder = b;
  } else {
    dataFolder = b;
    alternateFolder = a;
  }
  if (dataFolder.size() > kMaxFolderChars) dataFolder.clear();
  if (alternateFolder.size() > kMaxFolderChars) alternateFolder.clear();
}

void ResetSdkDataFolderCache() {
  DataFolderCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.filled = false;
  c.data.clear();
  c.alternate.clear();
}

namespace {
// The choice runs while the mutex is held, so concurrent first callers wait and get paths from the
// same choice. An empty result is cached as well and stays until a reset. Either pointer may be
// null when that path is not wanted.
void FilledCache(std::u16string* data, std::u16string* alternate) {
  DataFolderCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.filled) {
    ChooseSdkDataFolders(UseMachineDataFolder(), c.data, c.alternate);
    c.filled = true;
  }
  if (data) *data = c.data;
  if (alternate) *alternate = c.alternate;
}
}  // namespace

bool GetSdkDataFolder(std::u16string& out, const char16_t* subpath) {
  std::u16string folder;
  FilledCache(&folder, nullptr);
  if (folder.empty()) {
    out.clear();
    return false;
  }
  if (subpath && *subpath)
    PathAppend(folder, out, subpath);
  else
    out = folder;
  return true;
}

bool GetAlternateConsentFolder(std::u16string& out) {
  std::u16string alt;
  FilledCache(nullptr, &alt);
  if (alt.empty()) {
    out.clear();
    return false;
  }
  PathAppend(alt, out, u"UserConsent");
  return true;
}

namespace {
// Only joins the path; whether the product's bin folder exists is not checked.
bool CommonBin(const char16_t* product, std::u16string& out) {
  std::u16string common, a, b, c;
  if (!GetKnownFolder(kFolderCommonProgramFiles, common, false)) {
    out.clear();
    return false;
  }
  PathAppend(common, a, kMaker);
  PathAppend(a, b, product);
  PathAppend(b, out, u"bin");
  return true;
}
}  // namespace

bool GetCommonSdkBinFolder(std::u16string& out) { return CommonBin(u"QelDesktopSDK", out); }
bool GetCommonLumarisBinFolder(std::u16string& out) { return CommonBin(u"QelLumarisClient", out); }

}  // namespace Tessaron::QELDesktopSDK
