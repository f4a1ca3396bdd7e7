/*
 * Finds the proxy library's file, loads it at most once and hands out its exports. EnsureLoaded,
 * Unload, GetFunction and GetLoadState share one lock, so a thread arriving during the first load
 * waits for its outcome and then returns the recorded result.
 */
#include "core/net/QelProxyWrapperManager.h"

#include "core/net/LibraryMessageSender.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// The sibling-library search, with the kit's common binary folder as the
// extra candidate folder.
std::u16string FindProxyLibraryFile() {
  LibraryMessageSender sender(PlatformModuleFileName(QelProxyWrapperManager::kLibraryFileName), nullptr);
  std::u16string common, file;
  GetCommonSdkBinFolder(common);
  std::string extra = WideToUtf8String(common);
  LibraryMessageSender::FindLibraryFolder(sender, file, true, extra.c_str());
  return file;
}

}  // namespace

QelProxyWrapperManager* QelProxyWrapperManager::GetInstance(int mode) {
  return GetSingleton<QelProxyWrapperManager>(mode, "QelProxyWrapperManager", 8);
}

bool QelProxyWrapperManager::EnsureLoaded() {
  StdMutexLock lock(&lock_);
  if (loadState_ != -1) return loadState_ == 1;
  // Marked as failed before the attempt, so only a Load that returns 0 raises it to 1.
  loadState_ = 0;
  std::u16string file = FindProxyLibraryFile();
  if (caller_.Load(WideToUtf8String(file)) == 0) loadState_ = 1;
  return loadState_ == 1;
}

void QelProxyWrapperManager::Unload() {
  StdMutexLock lock(&lock_);
  // loadState_ is left as it is, so EnsureLoaded does not load the library again after an unload.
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
