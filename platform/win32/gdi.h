#pragma once

#include "platform/win32/types.h"
#include "platform/win32/user.h"

// GDI brushes and painting, system colours, and the DWM window attributes.
// Nothing is drawn: a device context records what was filled, for tests.

struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(c) ((BYTE)(c))
#define GetGValue(c) ((BYTE)(((WORD)(c)) >> 8))
#define GetBValue(c) ((BYTE)((c) >> 16))

#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define COLOR_BTNFACE 15
#define COLOR_HIGHLIGHT 13

HBRUSH CreateSolidBrush(COLORREF color);
BOOL DeleteObject(HGDIOBJ object);
inline BOOL DeleteObject(HBRUSH brush) { return DeleteObject(reinterpret_cast<HGDIOBJ>(brush)); }
DWORD GetSysColor(int index);
HBRUSH GetSysColorBrush(int index);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
HDC BeginPaint(HWND h, LPPAINTSTRUCT ps);
BOOL EndPaint(HWND h, const PAINTSTRUCT* ps);
HDC GetDC(HWND h);
int ReleaseDC(HWND h, HDC dc);
// Device capabilities: LOGPIXELSX and LOGPIXELSY give the system DPI (the
// one qeltest::platform::SetDpi sets); other indices and unknown contexts 0.
#define LOGPIXELSX 88
#define LOGPIXELSY 90
int GetDeviceCaps(HDC dc, int index);

// Desktop window manager attributes.
#define DWMWA_NCRENDERING_POLICY 2
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#define DWMWA_WINDOW_CORNER_PREFERENCE 33
#define DWMWA_BORDER_COLOR 34
#define DWMWA_CAPTION_COLOR 35
#define DWMWA_COLOR_NONE 0xFFFFFFFE
#define DWMWA_COLOR_DEFAULT 0xFFFFFFFF
#define DWMWCP_DEFAULT 0
#define DWMWCP_DONOTROUND 1
#define DWMWCP_ROUND 2
HRESULT DwmSetWindowAttribute(HWND h, DWORD attribute, LPCVOID value, DWORD size);
HRESULT DwmGetWindowAttribute(HWND h, DWORD attribute, PVOID value, DWORD size);
