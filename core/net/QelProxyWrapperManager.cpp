#include "core/net/QelProxyWrapperManager.h"

#include "core/net/NetSupport.h"
#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

QelProxyWrapperManager* QelProxyWrapperManager::GetInstance(int mode) {
  return GetSingleton<QelProxyWrapperManager>(mode, "QelProxyWrapperManager", 8);
}

bool QelProxyWrapperManager::EnsureLoaded() {
  StdMutexLock lock(&lock_);
  if (loadState_ != -1) return loadState_ == 1;
  loadState_ = 0;
  std::u16string file = netsupport::FindProxyLibraryFile(kLibraryFileName);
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
