#pragma once

#include "core/net/LibraryCFunctionCaller.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"

namespace Tessaron::QELDesktopSDK {

// Finds and loads the kit's proxy library once ("QelProxyWrapperManager",
// order 8); unloads it at shutdown. A failed load is not retried.
class QelProxyWrapperManager : public Singleton {
 public:
  static constexpr const char16_t* kLibraryFileName = u"VornProxyManager.dll";

  static QelProxyWrapperManager* GetInstance(int mode = kGetOrCreate);

  QelProxyWrapperManager() = default;
  ~QelProxyWrapperManager() override = default;
  void Shutdown() override { Unload(); }

  bool EnsureLoaded();
  void Unload();
  // The resolved export, or null (logged) when the library lacks it or is
  // not loaded.
  void* GetFunction(const std::string& name);
  LibraryCFunctionCaller& GetCaller() { return caller_; }
  int GetLoadState();

 private:
  StdMutex lock_;
  LibraryCFunctionCaller caller_;
  int loadState_ = -1;  // -1 not tried, 0 failed, 1 loaded
};

}  // namespace Tessaron::QELDesktopSDK
