/*
 * Finds out, from "slp.json", which folder a host product has chosen for the kit's libraries. A
 * process-wide record holds the file's folder, its parsed content and the last match; the public
 * functions take the record's lock and hand over to the "Locked" helpers, which expect it to be
 * held. SetLibraryPathConfigFolder has to name the folder before anything can be read. The path
 * helpers at the end touch no part of the record.
 */
#include "core/net/LibraryPathConfig.h"

#include <mutex>

#include "core/runtime/FileUtils.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/Logger.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Longer values are not paths this system makes; they are ignored.
constexpr size_t kMaxPathChars = 32767;

// cached tells that a file was present and has been read, even if it did not parse; it does not
// promise a match.
struct LibraryPathRecord {
  JsonValue cachedFile;
  bool cached = false;
  std::u16string libraryPath;
  std::u16string libraryPathKey;
  std::u16string fileFolder;
  std::recursive_mutex lock;
};

LibraryPathRecord& Record() {
  // Built on first use, which the language makes safe between threads, so callers need no start-up
  // order.
  static LibraryPathRecord record;
  return record;
}

bool HasLibraryPathConfigLocked(LibraryPathRecord& r) {
  if (r.fileFolder.empty()) return false;
  std::u16string file;
  PathAppend(r.fileFolder, file, u"slp.json");
  if (FileExists(file)) {
    std::string text;
    r.cachedFile = JsonValue();
    // The value is cleared again after a failed parse so that a partial result cannot pass for a
    // configuration.
    if (ReadTextFileUtf8(file, text) && !r.cachedFile.Parse(std::string_view(text))) r.cachedFile = JsonValue();
    r.cached = true;
  }
  return r.cachedFile.IsObject() && r.cachedFile.Get("ProductLibraryPath").IsObject();
}

// The entry's "QEL" text, when it is a usable path value.
bool EntryPath(const JsonValue& entry, std::u16string& out) {
  if (!entry.IsObject() || !entry.Get("QEL").IsString()) return false;
  std::u16string v = Utf8ToWideString(entry.Get("QEL").AsStdString());
  // An embedded null character would cut the path short in C-style file calls, so such a value is
  // refused; out then stays untouched.
  if (v.empty() || v.size() > kMaxPathChars || v.find(u'\0') != std::u16string::npos) return false;
  out = v;
  return true;
}

bool LoadLibraryPathConfigLocked(LibraryPathRecord& r, const std::u16string& current) {
  if (!HasLibraryPathConfigLocked(r)) return false;
  const JsonValue& map = r.cachedFile.Get("ProductLibraryPath");
  std::string currentUtf8 = WideToUtf8String(current);
  std::u16string value;
  // An exact key wins, but only with a usable entry; otherwise the parents are tried as well.
  if (map.HasMember(currentUtf8) && EntryPath(map.Get(currentUtf8), value)) {
    r.libraryPath = value;
    r.libraryPathKey = current;
    QEL_LOG_DEV("LoadLibraryPathConfig from CurrentPath: key = %s", currentUtf8.c_str());
  } else {
    std::u16string canonicalCurrent = CanonicalLocatorPath(current);
    // The first usable parent ends the loop, so if both "/opt" and "/opt/app" fit "/opt/app/bin",
    // the order of MemberNames() decides, not the length.
    for (const std::string& key : map.MemberNames()) {
      std::u16string wideKey = Utf8ToWideString(key);
      if (wideKey.empty() || wideKey.size() > kMaxPathChars) continue;
      if (!IsPathPrefix(CanonicalLocatorPath(wideKey), canonicalCurrent)) continue;
      if (!EntryPath(map.Get(key), value)) continue;
      r.libraryPath = value;
      r.libraryPathKey = wideKey;
      QEL_LOG_DEV("LoadLibraryPathConfig from CurrentPath Parents: key = %s, currentPath = %s", key.c_str(),
                  currentUtf8.c_str());
      break;
    }
  }
  QEL_LOG_DEV("LoadLibraryPathConfig found sLibraryPath = %s, sLibraryPathKey = %s",
              WideToUtf8String(r.libraryPath).c_str(), WideToUtf8String(r.libraryPathKey).c_str());
  return true;
}

}  // namespace

void SetLibraryPathConfigFolder(const std::u16string& folder) {
  LibraryPathRecord& r = Record();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  // Naming the same folder again, even spelled differently, keeps the cached content and the
  // match.
  if (PathsEqual(CanonicalLocatorPath(folder), CanonicalLocatorPath(r.fileFolder))) return;
  r.fileFolder = folder;
  r.cachedFile = JsonValue();
  r.cached = false;
  r.libraryPath.clear();
  r.libraryPathKey.clear();
}

bool HasLibraryPathConfig() {
  LibraryPathRecord& r = Record();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  return HasLibraryPathConfigLocked(r);
}

bool LoadLibraryPathConfig(const std::u16string& currentFolder) {
  LibraryPathRecord& r = Record();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  return LoadLibraryPathConfigLocked(r, currentFolder);
}

std::u16string GetProductLibraryPath() {
  LibraryPathRecord& r = Record();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  // Reads the file only while none has been cached; later calls return the remembered value.
  if (!r.cached) LoadLibraryPathConfigLocked(r, HostExecutableFolder());
  return r.libraryPath;
}

std::u16string GetProductLibraryPathKey() {
  LibraryPathRecord& r = Record();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  // Does not load anything itself: the key is empty until a load has matched.
  return r.libraryPathKey;
}

std::u16string CanonicalLocatorPath(const std::u16string& path) {
  if (path.empty()) return path;
  std::u16string out;
  CanonicalizePath(path, out);
  return out;
}

std::u16string HostExecutableFolder() {
  std::u16string out;
  GetKnownFolder(kFolderHostExeFolder, out, false);
  return out;
}

std::u16string ThisLibraryFolder() {
  std::u16string module, out;
  // The known folder here is the path of the module file, so its parent is taken.
  if (GetKnownFolder(kFolderModulePath, module, false)) GetParentFolder(module, out);
  return out;
}

void ResetLibraryPathConfig() {
  LibraryPathRecord& r = Record();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  r.cachedFile = JsonValue();
  r.cached = false;
  r.libraryPath.clear();
  r.libraryPathKey.clear();
  // The folder is forgotten too, so it must be set again before a file can be found.
  r.fileFolder.clear();
}

}  // namespace Tessaron::QELDesktopSDK
