#pragma once

#include <cstdint>
#include <functional>

#include "core/runtime/LibraryMessageHandler.h"

namespace Tessaron::QELDesktopSDK {

// The product's UI thread, as the UI thread manager finds it. Any thread.
class IProductUIThread {
 public:
  virtual ~IProductUIThread() = default;
  // True with its id when the thread is known.
  virtual bool FindProductUIThread(std::uint32_t& threadId) = 0;
  virtual bool IsCurrentThread(std::uint32_t threadId) = 0;
  // Runs `work` with `request` there, blocking the caller: its result, or 7
  // when it cannot be delivered.
  virtual int RunOnUIThread(InOutArg* request, CallbackRecord work) = 0;
  // Records the process's main UI thread, then runs the work on the caller.
  virtual int CallAfterHostUIThreadProbe(const std::function<int()>& work) = 0;
};

IProductUIThread& GetProductUIThread();
// Not owned; null puts the library's own back. Returns the one installed before.
IProductUIThread* InstallProductUIThread(IProductUIThread* uiThread);

}  // namespace Tessaron::QELDesktopSDK
