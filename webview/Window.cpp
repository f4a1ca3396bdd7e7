/*
 * Reads window geometry from raw handles and the system's light or dark setting, marshalling only
 * the client-size query to the window's thread.
 */
#include "webview/Window.h"

#include "webview/WindowMarshal.h"

namespace QEL {

namespace {

// The weights sum to 1, so black gives 0 and white gives 1.
double Luminance(COLORREF c) {
  return (0.299 * GetRValue(c) + 0.587 * GetGValue(c) + 0.114 * GetBValue(c)) / 255.0;
}

}  // namespace

WebViewRect Window::get_client_rect_from_handle(void* handle) {
  WebViewRect out{0, 0, 0, 0};
  HWND h = static_cast<HWND>(handle);
  if (!h) return out;
  // Blocks until the lambda has run or been withdrawn, so its reference to out stays valid; an
  // undelivered call leaves the zeros.
  QEL::run_on_window_thread(
      [h, &out] {
        RECT r{};
        if (GetClientRect(h, &r)) out = WebViewRect{0, 0, r.right - r.left, r.bottom - r.top};
      },
      h);
  return out;
}

bool Window::get_window_rect_from_handle(void* handle, WebViewRect& out) {
  HWND h = static_cast<HWND>(handle);
  if (!h || !IsWindow(h)) return false;
  RECT r{};
  if (!GetWindowRect(h, &r)) return false;
  out = WebViewRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  return out.width >= 1 && out.height >= 1;
}

bool Window::is_system_dark_mode() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                    KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD value = 0, type = 0, size = sizeof(value);
    LSTATUS rc = RegQueryValueExW(key, u"AppsUseLightTheme", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    // A missing or non-DWORD value falls through to the colour test.
    if (rc == ERROR_SUCCESS && type == REG_DWORD) return value == 0;
  }
  // White text on black scores 1, black on white -1.
  return Luminance(GetSysColor(COLOR_WINDOWTEXT)) - Luminance(GetSysColor(COLOR_WINDOW)) > 0.2;
}

}  // namespace QEL
