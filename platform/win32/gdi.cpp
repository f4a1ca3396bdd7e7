// Brushes, system colours, device contexts that record fills, and DWM
// window attributes. Nothing is drawn.
#include "platform/win32/gdi.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/win32/testsupport_user.h"

namespace {

// A context keeps the latest fill alone: filled stays false until FillRect succeeds, and a later
// fill overwrites color.
struct DcRec {
  HWND window = nullptr;
  bool filled = false;
  COLORREF color = 0;
};

// The mutex guards every other field. Brushes and contexts take their ids from the same counter,
// so the two kinds cannot share a value, and its start at 0x20010 keeps both above the system
// brush range that begins at 0x1F000.
struct GdiState {
  std::mutex m;
  std::map<std::uintptr_t, COLORREF> brushes;  // live solid brushes
  std::map<std::uintptr_t, std::shared_ptr<DcRec>> dcs;
  std::map<int, COLORREF> sysColors;
  std::map<std::pair<HWND, DWORD>, DWORD> attributes;
  std::uintptr_t next = 0x20010;
};

// The state is created on first use and never deleted, so it can still be used while statics are
// being destroyed. Callers take the mutex themselves.
GdiState& Gdi() {
  static auto* g = new GdiState();
  return *g;
}

// Defaults of the light theme.
COLORREF DefaultSysColor(int index) {
  switch (index) {
    case COLOR_WINDOW:
      return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT:
      return RGB(0, 0, 0);
    case COLOR_BTNFACE:
      return RGB(240, 240, 240);
    case COLOR_HIGHLIGHT:
      return RGB(0, 120, 215);
    default:
      return RGB(128, 128, 128);
  }
}

constexpr std::uintptr_t kSysBrushBase = 0x1F000;  // GetSysColorBrush handles

// The caller holds the mutex. It is not recursive, so calling GetSysColor from here would
// deadlock, which is why the system colour lookup is repeated. A null brush matches neither range
// nor a live brush, so the result is false and *color is left alone.
bool ColorOfLocked(HBRUSH brush, COLORREF* color) {
  auto v = reinterpret_cast<std::uintptr_t>(brush);
  // For example, COLOR_WINDOW is 5 and arrives as 6; v - 1 gives 5 again, which yields the
  // override if one is set and white otherwise.
  if (v >= 1 && v <= 31) {  // a system colour index + 1, as window classes use
    auto it = Gdi().sysColors.find(static_cast<int>(v - 1));
    *color = it != Gdi().sysColors.end() ? it->second : DefaultSysColor(static_cast<int>(v - 1));
    return true;
  }
  // Handle 0x1F00F maps back to index 15, COLOR_BTNFACE.
  if (v >= kSysBrushBase && v < kSysBrushBase + 32) {
    int index = static_cast<int>(v - kSysBrushBase);
    auto it = Gdi().sysColors.find(index);
    *color = it != Gdi().sysColors.end() ? it->second : DefaultSysColor(index);
    return true;
  }
  auto it = Gdi().brushes.find(v);
  if (it == Gdi().brushes.end()) return false;
  *color = it->second;
  return true;
}

// Takes the mutex, so it must be called without it. The record stays in the map until ReleaseDC
// erases it.
HDC NewDc(HWND h) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  auto dc = std::make_shared<DcRec>();
  dc->window = h;
  auto id = Gdi().next;
  Gdi().next += 0x10;
  Gdi().dcs[id] = dc;
  return reinterpret_cast<HDC>(id);
}

}  // namespace

namespace qel_platform {
void EraseWindowGdiState(HWND h) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  // Keys pair a window with an attribute, so all entries of h have to be found by their first
  // half. erase returns the following iterator, which keeps the loop valid after a removal.
  for (auto it = Gdi().attributes.begin(); it != Gdi().attributes.end();)
    it = it->first.first == h ? Gdi().attributes.erase(it) : std::next(it);
}
}  // namespace qel_platform

HBRUSH CreateSolidBrush(COLORREF color) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  auto id = Gdi().next;
  Gdi().next += 0x10;
  // The top byte is dropped: 0xFF123456 is stored as 0x00123456.
  Gdi().brushes[id] = color & 0x00FFFFFF;
  return reinterpret_cast<HBRUSH>(id);
}

BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  auto v = reinterpret_cast<std::uintptr_t>(object);
  if (v >= kSysBrushBase && v < kSysBrushBase + 32) return TRUE;  // stock brushes are never freed
  // Deleting the same brush twice gives TRUE, then FALSE, because the first call removed the id.
  return Gdi().brushes.erase(v) ? TRUE : FALSE;
}

DWORD GetSysColor(int index) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  auto it = Gdi().sysColors.find(index);
  return it != Gdi().sysColors.end() ? it->second : DefaultSysColor(index);
}

// Nothing is allocated, and the handle carries the index rather than a colour. A later SetSysColor
// therefore changes what an already obtained handle fills with.
HBRUSH GetSysColorBrush(int index) {
  if (index < 0 || index >= 32) return nullptr;
  return reinterpret_cast<HBRUSH>(kSysBrushBase + static_cast<std::uintptr_t>(index));
}

// The name pointer itself becomes the handle; nothing is loaded.
HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) { return reinterpret_cast<HCURSOR>(const_cast<LPWSTR>(name)); }

// The rectangle must be present but its extent is not recorded, so a partial fill counts the same
// as a full one. A failed call leaves the record as it was.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  auto it = Gdi().dcs.find(reinterpret_cast<std::uintptr_t>(dc));
  COLORREF c = 0;
  if (it == Gdi().dcs.end() || !rect || !ColorOfLocked(brush, &c)) return 0;
  it->second->filled = true;
  it->second->color = c;
  return 1;
}

HDC BeginPaint(HWND h, LPPAINTSTRUCT ps) {
  // The window calls and NewDc run without the mutex held here, since NewDc locks it.
  if (!IsWindow(h) || !ps) return nullptr;
  *ps = PAINTSTRUCT{};
  ps->hdc = NewDc(h);
  GetClientRect(h, &ps->rcPaint);
  return ps->hdc;
}

BOOL EndPaint(HWND h, const PAINTSTRUCT* ps) {
  if (!ps) return FALSE;
  ReleaseDC(h, ps->hdc);
  return TRUE;
}

HDC GetDC(HWND h) {
  // A null window is accepted and gets a context too; a non-null one must exist.
  if (h && !IsWindow(h)) return nullptr;
  return NewDc(h);
}

int GetDeviceCaps(HDC dc, int index) {
  {
    // This inner scope releases the mutex before GetDpiForSystem is called.
    std::lock_guard<std::mutex> lock(Gdi().m);
    if (!Gdi().dcs.count(reinterpret_cast<std::uintptr_t>(dc))) return 0;
  }
  return (index == LOGPIXELSX || index == LOGPIXELSY) ? static_cast<int>(GetDpiForSystem()) : 0;
}

int ReleaseDC(HWND, HDC dc) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  return Gdi().dcs.erase(reinterpret_cast<std::uintptr_t>(dc)) ? 1 : 0;
}

HRESULT DwmSetWindowAttribute(HWND h, DWORD attribute, LPCVOID value, DWORD size) {
  if (!IsWindow(h)) return E_HANDLE;
  if (!value || size != sizeof(DWORD)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(Gdi().m);
  Gdi().attributes[{h, attribute}] = *static_cast<const DWORD*>(value);
  return S_OK;
}

HRESULT DwmGetWindowAttribute(HWND h, DWORD attribute, PVOID value, DWORD size) {
  if (!IsWindow(h)) return E_HANDLE;
  if (!value || size != sizeof(DWORD)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(Gdi().m);
  auto it = Gdi().attributes.find({h, attribute});
  *static_cast<DWORD*>(value) = it == Gdi().attributes.end() ? 0 : it->second;
  return S_OK;
}

namespace qeltest::platform {

void SetSysColor(int index, COLORREF color) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  Gdi().sysColors[index] = color;
}

void ResetSysColors() {
  std::lock_guard<std::mutex> lock(Gdi().m);
  Gdi().sysColors.clear();
}

// System colour brushes are not in the map and so are not counted.
int LiveBrushCount() {
  std::lock_guard<std::mutex> lock(Gdi().m);
  return static_cast<int>(Gdi().brushes.size());
}

bool BrushColor(HBRUSH brush, COLORREF* color) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  COLORREF c = 0;
  if (!ColorOfLocked(brush, &c)) return false;
  if (color) *color = c;
  return true;
}

// Hands the window a fresh context with WM_ERASEBKGND and then reads back what its handler filled.
// The mutex must not be held during SendMessageW, because a handler that calls FillRect locks it.
bool PaintedBackground(HWND h, COLORREF* color) {
  HDC dc = GetDC(h);
  if (!dc) return false;
  SendMessageW(h, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  bool filled = false;
  {
    std::lock_guard<std::mutex> lock(Gdi().m);
    auto it = Gdi().dcs.find(reinterpret_cast<std::uintptr_t>(dc));
    // The context is looked up again because the handler could have released it.
    if (it != Gdi().dcs.end() && it->second->filled) {
      filled = true;
      if (color) *color = it->second->color;
    }
  }
  ReleaseDC(h, dc);
  return filled;
}

bool WindowAttribute(HWND h, DWORD attribute, DWORD* value) {
  std::lock_guard<std::mutex> lock(Gdi().m);
  auto it = Gdi().attributes.find({h, attribute});
  if (it == Gdi().attributes.end()) return false;
  if (value) *value = it->second;
  return true;
}

}  // namespace qeltest::platform
