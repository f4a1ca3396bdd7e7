/*
 * Declares the types, constants and functions of the Win32 windowing API under their Win32 names
 * and numeric values, so that code written for that API builds on it. A registered class supplies
 * the window procedure, and CreateWindowExW makes windows that belong to the calling thread.
 * Messages reach the procedure directly through SendMessageW, or by way of a thread's queue that
 * GetMessageW or PeekMessageW reads and DispatchMessageW passes on. A thread that owns windows
 * therefore has to keep retrieving messages, or posts to it pile up and sends from other threads
 * stay blocked.
 */
#pragma once

#include "platform/win32/resources.h"
#include "platform/win32/types.h"

// User interface: windows, classes, message queues, dialogs, activation,
// input, monitors. An in-process virtual desktop stands behind it.

struct HWND__;
using HWND = HWND__*;
// Each handle kind points to its own incomplete struct, so the compiler rejects an HMENU passed as
// an HWND. HCURSOR is the exception: it is the same type as HICON.
struct HMENU__;
using HMENU = HMENU__*;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HDC__;
using HDC = HDC__*;
struct HMONITOR__;
using HMONITOR = HMONITOR__*;
using COLORREF = DWORD;
using PDWORD_PTR = DWORD_PTR*;

struct POINT {
  LONG x;
  LONG y;
};
using LPPOINT = POINT*;
// The right and bottom edges lie just outside the rectangle, so width is right - left: {100, 100,
// 500, 400} is 400 by 300.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;
struct SIZE {
  LONG cx;
  LONG cy;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);

// Carries a 16-bit atom in a string pointer, so that a class name parameter can take either. The
// WORD cast drops higher bits, and the result must not be dereferenced.
#define MAKEINTATOM(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)

// The cast to short keeps the sign. A low word of 0xFFFB gives -5; without the cast it would read
// as 65531, far off to the right.
#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))

// Special window handles.
#define HWND_DESKTOP ((HWND)0)
// This is the null handle, so a null insertAfter passed to SetWindowPos means "to the top" unless
// SWP_NOZORDER is set.
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)
// Used as the parent in CreateWindowExW, this makes a message-only window, which EnumWindows
// leaves out. Like the neighbouring values it is a marker, not a window.
#define HWND_MESSAGE ((HWND)-3)
#define HWND_BROADCAST ((HWND)0xffff)

// The literal 0x80000000 does not fit a signed 32-bit int, hence the cast; it becomes the smallest
// int, which no real position uses.
#define CW_USEDEFAULT ((int)0x80000000)

// Window styles.
#define WS_OVERLAPPED 0x00000000L
// This is the top bit of a 32-bit style, so a style held in a signed LONG turns negative. Test it
// with &, not with a comparison to zero.
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
// Two bits, WS_BORDER | WS_DLGFRAME. To detect a title bar compare (style & WS_CAPTION) ==
// WS_CAPTION, because a nonzero result alone is also true of a window with just a border.
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_APPWINDOW 0x00040000L
#define WS_EX_LAYERED 0x00080000L
#define WS_EX_NOREDIRECTIONBITMAP 0x00200000L
#define WS_EX_COMPOSITED 0x02000000L
#define WS_EX_NOACTIVATE 0x08000000L

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_OWNDC 0x0020

// Dialog template styles.
#define DS_MODALFRAME 0x80L
#define DS_SETFONT 0x40L
#define DS_CENTER 0x0800L
#define DS_SYSMODAL 0x02L

// Window long slots.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
// The DWLP slots are byte offsets into a dialog's extra bytes, whereas the negative indices above
// name slots of the window itself. The steps of 8 assume pointer-sized values of eight bytes.
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16
// The GCLP indices belong to GetClassLongPtrW. They overlap the window slots, -12 being GWLP_ID
// there and the cursor here, so the function called decides what an index means.
#define GCLP_HBRBACKGROUND (-10)
#define GCLP_HCURSOR (-12)
#define GCLP_WNDPROC (-24)

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_ACTIVATEAPP 0x001C
#define WM_SETCURSOR 0x0020
#define WM_MOUSEACTIVATE 0x0021
#define WM_GETMINMAXINFO 0x0024
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_NCCALCSIZE 0x0083
#define WM_NCHITTEST 0x0084
#define WM_NCPAINT 0x0085
#define WM_NCACTIVATE 0x0086
#define WM_GETDLGCODE 0x0087
#define WM_KEYFIRST 0x0100
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
// WM_KEYFIRST to WM_KEYLAST, and likewise WM_MOUSEFIRST to WM_MOUSELAST, are inclusive bounds
// meant for the filter arguments of GetMessageW and PeekMessageW.
#define WM_KEYLAST 0x0109
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_MOUSELAST 0x020E
#define WM_ENTERSIZEMOVE 0x0231
#define WM_EXITSIZEMOVE 0x0232
#define WM_MOVING 0x0216
#define WM_NCMOUSEMOVE 0x00A0
#define WM_NCLBUTTONDOWN 0x00A1
#define WM_NCLBUTTONUP 0x00A2
#define WM_DPICHANGED 0x02E0
#define WM_USER 0x0400
// Application messages start here; numbers from WM_USER up to this one are private to a window
// class, so the same number can mean different things to two classes.
#define WM_APP 0x8000

// WM_ACTIVATE states.
#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define WA_CLICKACTIVE 2

// WM_SYSCOMMAND codes.
#define SC_SIZE 0xF000
// The low four bits of a WM_SYSCOMMAND wParam can carry a hit-test code. SC_MOVE + HTCAPTION is
// 0xF012, so mask with 0xFFF0 before comparing with these codes.
#define SC_MOVE 0xF010
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120

// Hit-test codes.
#define HTERROR (-2)
#define HTTRANSPARENT (-1)
#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2
#define HTSYSMENU 3
#define HTLEFT 10
#define HTRIGHT 11
#define HTTOP 12
#define HTTOPLEFT 13
#define HTTOPRIGHT 14
#define HTBOTTOM 15
#define HTBOTTOMLEFT 16
#define HTBOTTOMRIGHT 17
#define HTBORDER 18

#define WVR_ALIGNTOP 0x0010
#define WVR_REDRAW 0x0300

// Dialog command ids.
#define IDOK 1
#define IDCANCEL 2

// ShowWindow commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9

// SetWindowPos flags.
#define SWP_NOSIZE 0x0001
// The SWP_NO flags switch parts of the call off. With flags of 0, SetWindowPos moves, resizes,
// reorders and activates the window all at once.
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080
#define SWP_NOCOPYBITS 0x0100
#define SWP_NOOWNERZORDER 0x0200
#define SWP_NOSENDCHANGING 0x0400
#define SWP_ASYNCWINDOWPOS 0x4000

// GetWindow relations.
#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
// Next means the window just below in the z-order, and GW_HWNDPREV the one just above.
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5

#define GA_PARENT 1
#define GA_ROOT 2
#define GA_ROOTOWNER 3

// PeekMessage flags.
#define PM_NOREMOVE 0x0000
// PM_NOREMOVE is 0 and so cannot be tested as a bit; the absence of PM_REMOVE is what leaves a
// message queued.
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// MsgWaitForMultipleObjects wake masks.
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_INPUT (QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_KEY)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
// Differs from QS_ALLEVENTS by QS_SENDMESSAGE alone (0xFF against 0xBF). A wait that must also
// wake for sends from other threads needs this mask.
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

// SendMessageTimeout flags.
#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002

// Virtual keys.
#define VK_LBUTTON 0x01
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F12 0x7B
#define VK_LMENU 0xA4
#define VK_RMENU 0xA5

// Input.
#define INPUT_MOUSE 0
#define INPUT_KEYBOARD 1
#define MOUSEEVENTF_MOVE 0x0001
#define MOUSEEVENTF_LEFTDOWN 0x0002
#define MOUSEEVENTF_LEFTUP 0x0004
// With this flag dx and dy run from 0 to 65535 across the screen instead of being pixel offsets:
// on a 1920 pixel wide screen, 32768 lands on x = 960.
#define MOUSEEVENTF_ABSOLUTE 0x8000
#define MK_LBUTTON 0x0001
#define KEYEVENTF_EXTENDEDKEY 0x0001
#define KEYEVENTF_KEYUP 0x0002
#define KEYEVENTF_UNICODE 0x0004

struct KEYBDINPUT {
  WORD wVk;
  WORD wScan;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
struct MOUSEINPUT {
  LONG dx;
  LONG dy;
  DWORD mouseData;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
// The type field says which union member holds the data: INPUT_MOUSE for mi, INPUT_KEYBOARD for
// ki. SendInput takes the size of this struct as its last argument.
struct INPUT {
  DWORD type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
  };
};
using LPINPUT = INPUT*;

// Metrics.
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CXMIN 28
#define SM_CYMIN 29
#define SM_CXSIZEFRAME 32
#define SM_CYSIZEFRAME 33
#define SM_CXMINTRACK 34
#define SM_CYMINTRACK 35
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80
#define SM_CXMAXTRACK 59
#define SM_CYMAXTRACK 60
#define SM_CXPADDEDBORDER 92

#define MONITOR_DEFAULTTONULL 0x00000000
#define MONITOR_DEFAULTTOPRIMARY 0x00000001
#define MONITOR_DEFAULTTONEAREST 0x00000002
#define MONITORINFOF_PRIMARY 0x00000001
#define USER_DEFAULT_SCREEN_DPI 96

// The caller fills in cbSize before GetMonitorInfoW, usually by writing MONITORINFO
// mi{sizeof(mi)}.
struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
using LPMONITORINFO = MONITORINFO*;

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  // Either a real brush or a system colour index plus one cast to HBRUSH. The plus one keeps
  // colour index 0 apart from null, which means no background brush.
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

// WM_NCCREATE and WM_CREATE pass a pointer to this in lParam. lpCreateParams is the last argument
// of CreateWindowExW, which is how a window procedure gets at its own object. Note the order: cy
// comes before cx and y before x.
struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};
using LPCREATESTRUCTW = CREATESTRUCTW*;

// A null hwnd marks a message posted to the thread and not to a window. For WM_QUIT, wParam holds
// the exit code.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

// WM_WINDOWPOSCHANGING passes this by pointer before the change takes effect, so a handler can
// alter the position, size or insertAfter that will be used.
struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
};
using LPWINDOWPOS = WINDOWPOS*;

// With a nonzero wParam, WM_NCCALCSIZE passes this struct: rgrc[0] comes in as the proposed window
// rectangle and goes out as the client area. With a zero wParam, lParam points to a single RECT
// instead.
struct NCCALCSIZE_PARAMS {
  RECT rgrc[3];
  WINDOWPOS* lppos;
};

// Filled in during WM_GETMINMAXINFO. The track sizes bound how small and how large the window may
// become.
struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};

struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
};
using LPPAINTSTRUCT = PAINTSTRUCT*;

// In-memory dialog template header; menu, class and title arrays follow it
// as WORD-aligned UTF-16 (0x0000 = none / default / empty).
#pragma pack(push, 2)
struct DLGTEMPLATE {
  // The two-byte packing keeps the header at 18 bytes. With normal alignment it would grow to 20,
  // and the arrays that follow cy directly would be looked for two bytes too late.
  DWORD style;
  DWORD dwExtendedStyle;
  WORD cdit;
  // Position and size are in dialog units, which scale with the dialog's font, not in pixels.
  short x;
  short y;
  short cx;
  short cy;
};
#pragma pack(pop)
using LPCDLGTEMPLATEW = const DLGTEMPLATE*;

// Classes and windows.
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
ATOM RegisterClassW(const WNDCLASSW* wc);
// Fails with ERROR_CLASS_HAS_WINDOWS while a window of the class still exists.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* wc);
ULONG_PTR GetClassLongPtrW(HWND h, int index);
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only the thread that created the window may destroy it; another thread gets FALSE and
// ERROR_ACCESS_DENIED. Child and owned windows are destroyed with it.
BOOL DestroyWindow(HWND h);
BOOL IsWindow(HWND h);
BOOL IsWindowVisible(HWND h);
BOOL IsWindowEnabled(HWND h);
BOOL EnableWindow(HWND h, BOOL enable);
LRESULT DefWindowProcW(HWND h, UINT msg, WPARAM w, LPARAM l);
LRESULT CallWindowProcW(WNDPROC proc, HWND h, UINT msg, WPARAM w, LPARAM l);
LONG_PTR GetWindowLongPtrW(HWND h, int index);
// Returns the previous value. Subclassing depends on this: keep the old GWLP_WNDPROC and forward
// messages to it through CallWindowProcW.
LONG_PTR SetWindowLongPtrW(HWND h, int index, LONG_PTR value);
LONG GetWindowLongW(HWND h, int index);
LONG SetWindowLongW(HWND h, int index, LONG value);
BOOL SetPropW(HWND h, LPCWSTR name, HANDLE value);
HANDLE GetPropW(HWND h, LPCWSTR name);
HANDLE RemovePropW(HWND h, LPCWSTR name);
int GetClassNameW(HWND h, LPWSTR buffer, int size);
int GetWindowTextW(HWND h, LPWSTR buffer, int size);
int GetWindowTextLengthW(HWND h);
BOOL SetWindowTextW(HWND h, LPCWSTR text);
HWND GetParent(HWND h);
HWND SetParent(HWND child, HWND parent);
HWND GetAncestor(HWND h, UINT flags);
HWND GetWindow(HWND h, UINT cmd);
HWND GetDesktopWindow();
// The return value is the thread id; the process id goes through the pointer, which may be null.
DWORD GetWindowThreadProcessId(HWND h, LPDWORD processId);
BOOL EnumWindows(WNDENUMPROC proc, LPARAM l);
BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM l);
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM l);
HWND FindWindowExW(HWND parent, HWND after, LPCWSTR className, LPCWSTR windowName);

// Placement, z-order, visibility.
BOOL ShowWindow(HWND h, int cmd);
BOOL UpdateWindow(HWND h);
BOOL InvalidateRect(HWND h, const RECT* rect, BOOL erase);
BOOL SetWindowPos(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND h, int x, int y, int width, int height, BOOL repaint);
BOOL BringWindowToTop(HWND h);
BOOL GetWindowRect(HWND h, LPRECT rect);
BOOL GetClientRect(HWND h, LPRECT rect);
BOOL ClientToScreen(HWND h, LPPOINT pt);
BOOL ScreenToClient(HWND h, LPPOINT pt);
BOOL IsIconic(HWND h);
BOOL IsZoomed(HWND h);

// Activation, foreground, focus, input.
HWND SetActiveWindow(HWND h);
HWND GetActiveWindow();
BOOL SetForegroundWindow(HWND h);
HWND GetForegroundWindow();
HWND SetFocus(HWND h);
HWND GetFocus();
BOOL AttachThreadInput(DWORD attach, DWORD attachTo, BOOL doAttach);
HWND SetCapture(HWND h);
BOOL ReleaseCapture();
HWND GetCapture();
// Keyboard and left-button mouse input. Mouse messages go to the capture
// window, else to the visible window under the cursor.
UINT SendInput(UINT count, LPINPUT inputs, int size);
BOOL GetCursorPos(LPPOINT pt);
// Moves the cursor (clamped to the screen) and sends the window under it a
// WM_MOUSEMOVE, as the system does.
BOOL SetCursorPos(int x, int y);
HWND WindowFromPoint(POINT pt);
// Reports the key as of the last input message the calling thread retrieved, while
// GetAsyncKeyState reports it as of now. In both, a negative result means the key is down.
short GetKeyState(int vk);
short GetAsyncKeyState(int vk);

// Message queues.
BOOL GetMessageW(LPMSG msg, HWND h, UINT filterMin, UINT filterMax);
// Serves sends waiting from other threads even when it removes nothing, so a waiting thread can
// call it with PM_NOREMOVE just to unblock senders.
BOOL PeekMessageW(LPMSG msg, HWND h, UINT filterMin, UINT filterMax, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostMessageW(HWND h, UINT msg, WPARAM w, LPARAM l);
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM w, LPARAM l);
// Marks the calling thread as quitting. WM_QUIT is delivered once the messages already posted have
// been retrieved.
void PostQuitMessage(int exitCode);
// For a window of the calling thread this is a direct call of its procedure. For another thread's
// window the caller blocks until that thread processes the message, and meanwhile serves sends
// that come back to it.
LRESULT SendMessageW(HWND h, UINT msg, WPARAM w, LPARAM l);
LRESULT SendMessageTimeoutW(HWND h, UINT msg, WPARAM w, LPARAM l, UINT flags, UINT timeout, PDWORD_PTR result);
BOOL SendNotifyMessageW(HWND h, UINT msg, WPARAM w, LPARAM l);
BOOL InSendMessage();
BOOL WaitMessage();
// Returns WAIT_OBJECT_0 + i for a signalled handle and WAIT_OBJECT_0 + count when messages woke
// it. It dispatches nothing, so the caller must then retrieve messages.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);
DWORD GetQueueStatus(UINT flags);
UINT RegisterWindowMessageW(LPCWSTR name);

// Dialogs.
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW tmpl, HWND parent, DLGPROC proc, LPARAM param);
BOOL EndDialog(HWND h, INT_PTR result);
LRESULT DefDlgProcW(HWND h, UINT msg, WPARAM w, LPARAM l);
BOOL IsDialogMessageW(HWND dialog, LPMSG msg);

// Screen, monitors, DPI.
int GetSystemMetrics(int index);
HMONITOR MonitorFromWindow(HWND h, DWORD flags);
HMONITOR MonitorFromPoint(POINT pt, DWORD flags);
BOOL GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info);
UINT GetDpiForWindow(HWND h);
UINT GetDpiForSystem();

// Debug output (the virtual desktop keeps the last lines for tests).
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);
