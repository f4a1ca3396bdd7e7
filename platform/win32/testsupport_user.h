#pragma once

// Test-only view and controls of the virtual desktop. The library never
// includes this.

#include <string>
#include <vector>

#include "platform/win32/gdi.h"
#include "platform/win32/user.h"

namespace qeltest::platform {

struct WindowInfo {
  HWND hwnd;
  DWORD threadId;
  DWORD processId;
  std::u16string className;
  std::u16string title;
  DWORD style;
  DWORD exStyle;
  RECT rect;
  HWND owner;
  HWND parent;
  bool messageOnly;
  bool foreign;
};

// Every window, top-level ones in z-order (top first), then children and
// message-only windows.
std::vector<WindowInfo> Windows();
// Top-level windows (foreign ones included, message-only ones not), top first.
std::vector<HWND> ZOrder();
// True when `upper` is above `lower` in the z-order.
bool IsAbove(HWND upper, HWND lower);

// A top-level window of another (simulated) process: it has no thread that
// runs it, answers every message with 0, and moving activation to it or
// back sends WM_ACTIVATEAPP as a switch between applications does.
HWND AddForeignWindow(const RECT& rect, const std::u16string& title, DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                      const std::u16string& className = u"ForeignWindowClass");
void RemoveForeignWindow(HWND h);

// Posted and input messages waiting in a thread's queue (0 for a thread
// without one).
size_t PostedMessageCount(DWORD threadId);
// Returns once `threadId` has handled every message posted to it before
// the call, input included: waits for its queue to drain, then makes one round trip
// through its next message retrieval. False when that did not happen in time.
bool DrainPostedMessages(DWORD threadId, DWORD timeoutMs = 10000);

// The keyboard and mouse events SendInput and SetCursorPos delivered, newest
// last (`vk` is 0 for the mouse).
struct InputEvent {
  HWND target;
  UINT message;
  WORD vk;
};
std::vector<InputEvent> LastInput();
// A key pressed and released through SendInput, with Alt held around it
// when `alt` is set (Alt+F4 and the like). Returns the events sent.
UINT PressKey(WORD vk, bool alt = false);
// One mouse event through SendInput (MOUSEEVENTF_* flags; a move is relative
// unless MOUSEEVENTF_ABSOLUTE is among them).
UINT SendMouse(DWORD flags, LONG dx = 0, LONG dy = 0);
// Forgets the events, releases every key and the button, and puts the cursor
// at the screen's top-left corner.
void ClearInput();

// Screen and DPI.
void SetScreenSize(int width, int height);
void SetDpi(UINT dpi);

// System colours (GetSysColor); ResetSysColors restores the defaults.
void SetSysColor(int index, COLORREF color);
void ResetSysColors();

// Brushes made by CreateSolidBrush and not yet deleted.
int LiveBrushCount();
// The colour a window paints its background with: sends WM_ERASEBKGND with
// a recording device context (default processing fills with the class
// brush). False when nothing was filled.
bool PaintedBackground(HWND h, COLORREF* color);
// The colour behind a brush (a solid brush or a system colour index + 1).
bool BrushColor(HBRUSH brush, COLORREF* color);

// DWM attribute last set on a window (false when never set).
bool WindowAttribute(HWND h, DWORD attribute, DWORD* value);

// Lines written with OutputDebugString.
std::vector<std::string> DebugOutput();
void ClearDebugOutput();

}  // namespace qeltest::platform
