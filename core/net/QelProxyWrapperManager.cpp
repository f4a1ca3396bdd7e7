#include "core/net/QelProxyWrapperManager.h"

#include "core/runtime/FileUtils.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// The proxy library's file: the kit's common binary folder first, then this
// library's folder, then the host's; this library's folder when none has it.
std::u16string FindProxyLibraryFile(const std::u16string& windowsFileName) {
  // "X.dll" is "libX.so" on this platform.
  std::u16string fileName = windowsFileName;
  if (fileName.size() > 4 && fileName.compare(fileName.size() - 4, 4, u".dll") == 0)
    fileName = u"lib" + fileName.substr(0, fileName.size() - 4) + u".so";
  std::u16string common, modulePath, module, host, file;
  GetCommonSdkBinFolder(common);
  GetKnownFolder(kFolderModulePath, modulePath, false);
  GetParentFolder(modulePath, module);
  GetKnownFolder(kFolderHostExeFolder, host, false);
  for (const std::u16string& folder : {common, module, host}) {
    if (folder.empty()) continue;
    PathAppend(folder, file, fileName);
    if (FileExists(file)) return file;
  }
  PathAppend(module, file, fileName);
  return file;
}

}  // namespace

QelProxyWrapperManager* QelProxyWrapperManager::GetInstance(int mode) {
  return GetSingleton<QelProxyWrapperManager>(mode, "QelProxyWrapperManager", 8);
}

bool QelProxyWrapperManager::EnsureLoaded() {
  StdMutexLock lock(&lock_);
  if (loadState_ != -1) return loadState_ == 1;
  loadState_ = 0;
  std::u16string file = FindProxyLibraryFile(kLibraryFileName);
  if (caller_.Load(WideToUtf8String(file)) == 0) loadState_ = 1;
  return loadState_ == 1;
}

void QelProxyWrapperManager::Unload() {
  StdMutexLock lock(&lock_);
  caller_.Unload();
}

void* QelProxyWrapperManager::GetFunction(const std::string& name) {
  StdMutexLock lock(&lock_);
  return caller_.GetFunction(name);
}

int QelProxyWrapperManager::GetLoadState() {
  StdMutexLock lock(&lock_);
  return loadState_;
}

}  // namespace Tessaron::QELDesktopSDK
