/*
 * Finds one thread id for the host's UI thread on the first query and keeps it in an atomic, so
 * later queries only compare ids.
 */
#include "core/runtime/SystemUtils.h"

#include <atomic>
#include <mutex>

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

std::once_flag g_probeOnce;
std::atomic<DWORD> g_hostThread{0};

BOOL CALLBACK FirstVisibleOwnWindow(HWND h, LPARAM param) {
  DWORD pid = 0;
  DWORD tid = GetWindowThreadProcessId(h, &pid);
  if (pid != GetCurrentProcessId() || !IsWindowVisible(h) || !(GetWindowLongPtrW(h, GWL_STYLE) & WS_VISIBLE))
    return TRUE;
  *reinterpret_cast<DWORD*>(param) = tid;
  // Stops the enumeration, so the first match wins.
  return FALSE;
}

}  // namespace

bool IsHostUIThread() {
  std::call_once(g_probeOnce, [] {
    // The caller's own id is the fallback when no window matches. EnumWindows returns only after
    // its callbacks, so this local outlives them.
    DWORD tid = GetCurrentThreadId();
    EnumWindows(&FirstVisibleOwnWindow, reinterpret_cast<LPARAM>(&tid));
    g_hostThread.store(tid);
  });
  return g_hostThread.load() == GetCurrentThreadId();
}

int CallAfterHostUIThreadProbe(CallbackRecord& callback, void* argument) {
  IsHostUIThread();
  int result = callback.Invoke(argument);
  callback.Reset();
  return result;
}

}  // namespace Tessaron::QELDesktopSDK
