/*
 * Runs functions on the thread that owns a window, by waiting, waiting with a time limit, or
 * posting. Each call is parked in a shared table and only its id travels in the window message;
 * handle_window_thread_call redeems the id. Whoever erases the entry first, handler or sender,
 * owns the outcome, so a call runs at most once and a late message finds nothing.
 */
#include "webview/WindowMarshal.h"
#include "core/runtime/ModuleGlobals.h"

#include <map>
#include <mutex>

namespace QEL {

namespace {

struct PendingCalls {
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void()>> calls;
  std::uint64_t next = 1;
};

PendingCalls& g_pending = Tessaron::QELDesktopSDK::ModuleGlobal(new PendingCalls());  // outlives finalisation at exit

std::uint64_t Insert(std::function<void()> call) {
  std::lock_guard<std::mutex> lock(g_pending.mutex);
  std::uint64_t id = g_pending.next++;
  g_pending.calls.emplace(id, std::move(call));
  return id;
}

// True when the entry was still there, i.e. the call never ran.
bool Withdraw(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(g_pending.mutex);
  return g_pending.calls.erase(id) != 0;
}

// A null window counts as the current thread, so the waiting variants then run the call inline.
bool RunsHere(HWND window) {
  return window == nullptr || GetCurrentThreadId() == GetWindowThreadProcessId(window, nullptr);
}

}  // namespace

bool run_on_window_thread(std::function<void()> call, HWND window) {
  if (!call) return true;
  if (RunsHere(window)) {
    call();
    return true;
  }
  const std::uint64_t id = Insert(std::move(call));
  SendMessageW(window, kMsgRunWindowThreadCall, 0, static_cast<LPARAM>(id));
  // The handler takes the entry out before running it, so an entry still
  // present means the message was not delivered or not handled.
  return !Withdraw(id);
}

// True means the handler took the call; if the timeout expires midway, it may still be running.
bool run_on_window_thread_for(std::function<void()> call, HWND window, DWORD timeoutMs) {
  if (!call) return true;
  if (RunsHere(window)) {
    call();
    return true;
  }
  const std::uint64_t id = Insert(std::move(call));
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(window, kMsgRunWindowThreadCall, 0, static_cast<LPARAM>(id), SMTO_NORMAL, timeoutMs, &ignored);
  return !Withdraw(id);
}

// Never runs inline, even on the window's own thread, and unlike the waiting variants reports
// false for an empty call.
bool post_to_window_thread(std::function<void()> call, HWND window) {
  if (!call || window == nullptr) return false;
  const std::uint64_t id = Insert(std::move(call));
  if (PostMessageW(window, kMsgRunWindowThreadCall, 0, static_cast<LPARAM>(id))) return true;
  Withdraw(id);
  return false;
}

void handle_window_thread_call(std::uint64_t id) {
  std::function<void()> call;
  {
    std::lock_guard<std::mutex> lock(g_pending.mutex);
    auto it = g_pending.calls.find(id);
    if (it == g_pending.calls.end()) return;
    call = std::move(it->second);
    g_pending.calls.erase(it);
  }
  // Run after the lock is released, so the call can itself marshal more work without deadlocking
  // on the mutex.
  if (call) call();
}

std::size_t pending_window_thread_calls() {
  std::lock_guard<std::mutex> lock(g_pending.mutex);
  return g_pending.calls.size();
}

}  // namespace QEL
