#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/LibraryMessageHandler.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/ThreadAnnotations.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// Finds the product's UI thread (and main window) by scoring the process's
// top-level windows, and owns a message-only dispatch window on that thread
// through which requests from other threads run there.
// ("QelUIThreadManager", order 19.)
class QelUIThreadManager : public Singleton {
 public:
  static constexpr UINT kBootstrapMessage = WM_APP + 0x8C;
  static constexpr UINT kDispatchRequestMessage = WM_APP + 0x8D;
  // Ends the dispatch window from its own thread at finalisation.
  static constexpr UINT kDispatchDestroyMessage = WM_APP + 0x8E;
  static constexpr int kSmallestSide = 40;

  struct DispatchRequest {
    InOutArg* request = nullptr;
    int result = 0;
    bool handled = false;
  };

  static QelUIThreadManager* GetInstance(int mode = kGetOrCreate);

  QelUIThreadManager() = default;
  ~QelUIThreadManager() override = default;

  bool Initialize(HWND window);
  HWND GetParentWindow() const { return mainWindow_.load(); }
  DWORD GetProductUIThreadId() const { return productThread_.load(); }
  static bool IsSplashWindow(HWND window);
  bool FindProductUIThread();
  bool IsOnProductUIThread() const;
  HWND EnsureDispatchWindow();
  // Runs `work` with `request` on the product's UI thread, blocking the
  // caller: the request record travels in the window message and the work
  // waits beside it, keyed by the record, so no other module's dispatch
  // window can run it. Its result, or 7 when it could not be delivered
  // (no dispatch window, no work, or a window that went first). Any thread.
  int RunOnUIThread(InOutArg* request, CallbackRecord work);

  // Finalisation: destroys the dispatch window and unregisters its class.
  void Shutdown() override;
  void SetTeardownTimeout(DWORD milliseconds) { teardownTimeout_.store(milliseconds); }

  static LRESULT CALLBACK DispatchWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK BootstrapWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

 private:
  HWND CreateDispatchWindow();
  // Runs the work waiting for `req` when it is one of this manager's.
  bool RunDispatch(DispatchRequest* req);

  std::atomic<HWND> mainWindow_{nullptr};
  std::atomic<HWND> dispatchWindow_{nullptr};
  std::atomic<DWORD> productThread_{0};
  std::atomic<DWORD> teardownTimeout_{5000};
  qel::Mutex pendingLock_;
  std::map<const DispatchRequest*, CallbackRecord> pending_ QEL_GUARDED_BY(pendingLock_);  // work by request
};

}  // namespace Tessaron::QELDesktopSDK
