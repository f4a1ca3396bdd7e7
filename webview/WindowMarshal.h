#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/win32/win32.h"

namespace QEL {

// Private window messages of the web view layer (WM_USER + 5000 onwards).
constexpr UINT kMsgRunWindowThreadCall = WM_USER + 5000;  // 6024: lParam = call id
constexpr UINT kMsgPaletteZOrder = WM_USER + 5001;        // 6025
constexpr UINT kMsgRunMainThreadScripts = WM_USER + 5002; // 6026
constexpr UINT kMsgCloseModal = WM_USER + 5003;           // 6027

// Runs `call` on the thread that owns `window` and returns once it has run.
// A null window, or a call made on the owning thread, runs at once. Returns
// false when the call could not be delivered (the window is gone or its
// procedure does not run marshalled calls); the call then never runs.
bool run_on_window_thread(std::function<void()> call, HWND window);

// The same with a bound on the wait: false, and the call withdrawn, when
// the owning thread did not take it within `timeoutMs`.
bool run_on_window_thread_for(std::function<void()> call, HWND window, DWORD timeoutMs);

// Queues `call` for the thread that owns `window` and returns at once (a
// close decided inside a callback runs after it). False when it could not
// be posted; the call then never runs. Any thread.
bool post_to_window_thread(std::function<void()> call, HWND window);

// For the procedures that handle kMsgRunWindowThreadCall: runs the pending
// call with that id (an unknown id does nothing).
void handle_window_thread_call(std::uint64_t id);

// Calls waiting in the table (diagnostics and tests).
std::size_t pending_window_thread_calls();

}  // namespace QEL
