/*
 * Implements the web view's host windows over Win32: framed windows, borderless palettes and
 * borderless modal dialogs. Each window carries a pointer to its object in GWLP_USERDATA and its
 * settings as window properties, which the procedures read when messages arrive. Operations from
 * other threads are marshalled to the owning thread, which handles kMsgRunWindowThreadCall in
 * either procedure. A modal dialog is set up in two steps: create_borderless_modal_dialog stores
 * the parameters, and run_modal creates the window and blocks until it ends. Framed windows and
 * palettes are also listed in a locked set, so that finalisation can destroy them and unregister
 * their classes.
 */
#include "webview/WindowWindows.h"

#include <cstdlib>
#include <set>
#include <vector>

#include "core/runtime/Logger.h"
#include "core/runtime/Singleton.h"
#include "webview/WindowMarshal.h"

namespace QEL {

namespace {

const char16_t kFramedClass[] = u"QELWebViewWindow";
const char16_t kPaletteClass[] = u"QELWebViewBorderlessPalette";

const char16_t kPropBorderless[] = u"IsBorderlessWindow";
const char16_t kPropPalette[] = u"IsPaletteWindow";
const char16_t kPropModal[] = u"IsModalDialog";
const char16_t kPropResizable[] = u"IsResizable";
const char16_t kPropClosable[] = u"IsClosable";
const char16_t kPropNonClosable[] = u"IsNonClosableModal";
const char16_t kPropDragging[] = u"EnableDragging";
const char16_t kPropMinWidth[] = u"MinWidth";
const char16_t kPropMinHeight[] = u"MinHeight";
const char16_t kPropMaxWidth[] = u"MaxWidth";
const char16_t kPropMaxHeight[] = u"MaxHeight";

// cleanup removes these from the window before destroying it, so a new property has to be added
// here as well.
const char16_t* const kAllProps[] = {kPropBorderless, kPropPalette,  kPropModal,    kPropResizable,
                                     kPropClosable,   kPropNonClosable, kPropDragging, kPropMinWidth,
                                     kPropMinHeight,  kPropMaxWidth,  kPropMaxHeight};

constexpr DWORD kFramedStyle = WS_OVERLAPPEDWINDOW;
// No caption; WS_THICKFRAME keeps the palette sizable, and InsetFrame decides how much of that
// frame shows.
constexpr DWORD kPaletteStyle = WS_POPUP | WS_THICKFRAME;
constexpr DWORD kPaletteExStyle = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW;
// Holds only until WM_INITDIALOG, where InitDialog replaces the style and sets position and size.
constexpr DWORD kDialogTemplateStyle = WS_POPUP | DS_CENTER;
constexpr int kDefaultMinTrack = 100;
// Four pixels at the sides and bottom and one on top: a 400 by 300 window gets a client area of
// 392 by 295.
constexpr int kFrameInset = 4;
constexpr int kFrameInsetTop = 1;

HANDLE PropValue(LONG_PTR v) { return reinterpret_cast<HANDLE>(v); }
LONG_PTR Prop(HWND h, const char16_t* name) { return reinterpret_cast<LONG_PTR>(GetPropW(h, name)); }
// A property stored as 0 reads the same as one that is absent, so HasProp suits flags that are set
// to 1 or removed.
bool HasProp(HWND h, const char16_t* name) { return GetPropW(h, name) != nullptr; }

// Windows of this layer's classes that are open, for the teardown at
// finalisation.
struct LiveWindows {
  // Guards the other members. Handles are added by the creating thread and erased in WM_NCDESTROY
  // on the window's own thread.
  std::mutex m;
  std::set<HWND> windows;
  bool classesRegistered = false;
  HINSTANCE instance = nullptr;
};
LiveWindows& Live() {
  static LiveWindows live;
  return live;
}

// Finalisation hook: the singleton registry shuts services down when the
// library finalises, so the classes go before the procedure's code does.
class WindowClassKeeper : public Tessaron::QELDesktopSDK::Singleton {
 public:
  void Shutdown() override { WindowWindows::release_window_classes(5000); }
};

void RegisterClassOnce(const char16_t* name, HINSTANCE instance) {
  WNDCLASSW wc{};
  wc.style = 0;
  wc.lpfnWndProc = &WindowWindows::WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Palettes paint their own colour (WM_ERASEBKGND); the class keeps the
  // system window colour, which it does not own.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = name;
  RegisterClassW(&wc);  // already registered: fine
  // Only the call that turns the flag on asks for the keeper, and it does so after the lock is
  // released, so singleton code does not run under Live().m. After a complete release the flag is
  // off and the next registration asks again.
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(Live().m);
    first = !Live().classesRegistered;
    Live().classesRegistered = true;
    Live().instance = instance;
  }
  if (first)
    Tessaron::QELDesktopSDK::GetSingleton<WindowClassKeeper>(Tessaron::QELDesktopSDK::kGetOrCreate, "QELWindowClasses",
                                                             5);
}

// "#RRGGBB" (a leading valid part of the digits is enough); else none.
bool ParseColor(const WindowConfig* config, COLORREF* out) {
  if (!config) return false;
  const std::string& c = config->background_color;
  if (c.size() != 7 || c[0] != '#') return false;
  char* end = nullptr;
  std::string digits = c.substr(1);
  // strtoul stops at the first character that is not a hex digit: "12zz56" gives 0x12, which lands
  // in the blue byte. A full "1A2B3C" gives red 0x1A, green 0x2B and blue 0x3C.
  unsigned long v = std::strtoul(digits.c_str(), &end, 16);
  // strtoul itself would accept a sign or leading space, so these are turned down here, as is text
  // with no leading digit.
  if (end == digits.c_str() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ') return false;
  *out = RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  return true;
}

// A limit counts only when both its width and height are non-zero. With a minimum of 200 by 0 the
// window falls back to 100 by 100, and without a full maximum the value the system filled in
// stays.
void ApplyTrackingLimits(HWND h, MINMAXINFO* mmi) {
  LONG_PTR minW = Prop(h, kPropMinWidth), minH = Prop(h, kPropMinHeight);
  LONG_PTR maxW = Prop(h, kPropMaxWidth), maxH = Prop(h, kPropMaxHeight);
  if (minW && minH) {
    mmi->ptMinTrackSize = {static_cast<LONG>(minW), static_cast<LONG>(minH)};
  } else {
    mmi->ptMinTrackSize = {kDefaultMinTrack, kDefaultMinTrack};
  }
  if (maxW && maxH) mmi->ptMaxTrackSize = {static_cast<LONG>(maxW), static_cast<LONG>(maxH)};
}

void InsetFrame(RECT* r) {
  r->left += kFrameInset;
  r->right -= kFrameInset;
  r->bottom -= kFrameInset;
  r->top += kFrameInsetTop;
}

void SquareCorners(HWND h) {
  DWORD corner = DWMWCP_DONOTROUND;
  DwmSetWindowAttribute(h, DWMWA_WINDOW_CORNER_PREFERENCE, &corner, sizeof(corner));
}

// Moves the window to the top without activating it. The WM_WINDOWPOSCHANGING handler lets
// HWND_TOP pass unchanged.
void Raise(HWND h) { SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE); }

HWND OwnerOf(HWND h) { return GetWindow(h, GW_OWNER); }

bool IsPalette(HWND h) { return HasProp(h, kPropPalette); }

}  // namespace

WindowWindows::~WindowWindows() {
  // A modal dialog's window belongs to the DialogBoxIndirectParamW call in run_modal, which clears
  // hwnd_ when it returns, so it is not destroyed from here.
  if (hwnd_.load() && !is_modal_) cleanup();
}

std::unique_ptr<Window> Window::create() { return std::make_unique<WindowWindows>(); }

void WindowWindows::set_close_callback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbacks_lock_);
  close_callback_ = std::move(callback);
}

void WindowWindows::set_ready_callback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbacks_lock_);
  ready_callback_ = std::move(callback);
}

// Takes the callback out under the lock and runs it outside, so each callback set runs at most
// once however many close paths follow, and it may itself set a new one.
void WindowWindows::RunCloseCallback() {
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lock(callbacks_lock_);
    cb = std::move(close_callback_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    close_callback_ = nullptr;
  }
  if (cb) cb();
}

void WindowWindows::RunReadyCallback() {
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lock(callbacks_lock_);
    // Copied, not moved: the ready callback stays in place until it is replaced or cleanup clears
    // it.
    cb = ready_callback_;
  }
  if (cb) cb();
}

void WindowWindows::ReleaseBrush() {
  if (brush_) {
    DeleteObject(brush_);
    brush_ = nullptr;
  }
}

HWND WindowWindows::create_window(int width, int height, const std::string& title, HWND parent) {
  instance_ = GetModuleHandleW(nullptr);
  is_modal_ = false;
  RegisterClassOnce(kFramedClass, instance_);
  std::u16string wide;
  if (!title.empty()) {
    // The first call measures and the second converts. The length is passed explicitly, so no
    // terminator is counted; the string supplies its own.
    int n = MultiByteToWideChar(CP_UTF8, 0, title.data(), static_cast<int>(title.size()), nullptr, 0);
    wide.resize(static_cast<size_t>(std::max(0, n)));
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, title.data(), static_cast<int>(title.size()), wide.data(), n);
  }
  // The last argument reaches WindowProc in WM_NCCREATE, which ties the window to this object.
  // Messages sent during creation therefore find the object while hwnd_ is still unset.
  HWND h = CreateWindowExW(0, kFramedClass, wide.c_str(), kFramedStyle, CW_USEDEFAULT, CW_USEDEFAULT, width, height,
                           parent, nullptr, instance_, this);
  if (!h) {
    QEL_LOG_ERROR("QEL::WindowWindows::create_window - CreateWindowExW failed, err=%u", GetLastError());
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(Live().m);
    Live().windows.insert(h);
  }
  hwnd_.store(h);
  ShowWindow(h, SW_SHOW);
  UpdateWindow(h);
  return h;
}

HWND WindowWindows::create_borderless_palette(int width, int height, HWND owner, const WindowConfig* config) {
  instance_ = GetModuleHandleW(nullptr);
  is_modal_ = false;
  ReleaseBrush();
  COLORREF color = 0;
  // Without a valid colour brush_ stays null, and WM_ERASEBKGND falls back to the class
  // background.
  if (ParseColor(config, &color)) brush_ = CreateSolidBrush(color);
  RegisterClassOnce(kPaletteClass, instance_);
  HWND h = CreateWindowExW(kPaletteExStyle, kPaletteClass, u"", kPaletteStyle, 0, 0, width, height, nullptr, nullptr,
                           instance_, this);
  if (!h) {
    QEL_LOG_ERROR("QEL::WindowWindows::create_borderless_palette - CreateWindowExW failed, err=%u", GetLastError());
    ReleaseBrush();
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(Live().m);
    Live().windows.insert(h);
  }
  hwnd_.store(h);
  // These come after CreateWindowExW, so the frame was first computed the default way. The
  // SWP_FRAMECHANGED call further down sends WM_NCCALCSIZE again, now with the borderless inset.
  SetPropW(h, kPropBorderless, PropValue(1));
  SetPropW(h, kPropPalette, PropValue(1));
  SquareCorners(h);
  if (owner) {
    RECT r{};
    GetWindowRect(owner, &r);
    // On a top-level window GWLP_HWNDPARENT sets the owner, not a parent. The raising rules in
    // WindowProc apply only to palettes that have one.
    SetWindowLongPtrW(h, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
    SetWindowPos(h, HWND_TOP, r.left + 50, r.top + 50, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
  } else {
    SetWindowPos(h, nullptr, 100, 100, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  }
  // SW_SHOWNA shows the palette without taking activation from the window in use.
  ShowWindow(h, SW_SHOWNA);
  SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
  UpdateWindow(h);
  return h;
}

HWND WindowWindows::create_borderless_modal_dialog(int width, int height, const WindowConfig& config, HWND parent) {
  instance_ = GetModuleHandleW(nullptr);
  parent_ = parent;
  is_modal_ = true;
  config_ = config;
  width_ = width;
  height_ = height;
  close_pending_.store(false);  // a request made for an earlier dialog does not carry over
  if (!parent)
    OutputDebugStringA(
        "WARNING: create_borderless_modal_dialog: parent is nullptr. Creating system-wide modal (use with caution).\n");
  // No window exists yet. The result is a non-null token made from the object's address and must
  // not be passed to Win32 as a handle; the real one appears in hwnd_ once InitDialog runs.
  return reinterpret_cast<HWND>(this);
}

int WindowWindows::run_message_loop() {
  MSG msg{};
  // GetMessageW returns 0 on WM_QUIT and -1 on error, and both end the loop. WindowProc posts no
  // WM_QUIT, so closing a window does not by itself end it.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

// Blocks in the dialog's own message loop and returns the value given to EndDialog: 0 after
// request_close, 2 when the user closed it. Returns 0 at once if no dialog was prepared.
INT_PTR WindowWindows::run_modal() {
  if (!is_modal_) return 0;
  // Header, then empty menu, class and title arrays.
  struct alignas(4) Template {
    DLGTEMPLATE header;
    // Zero words mean no menu, the standard dialog class and no title.
    WORD menu, cls, title;
  } tmpl{};
  tmpl.header.style = kDialogTemplateStyle;
  INT_PTR result = DialogBoxIndirectParamW(instance_, &tmpl.header, parent_, &WindowWindows::DialogProc,
                                           reinterpret_cast<LPARAM>(this));
  // From here on operations fail cleanly for want of a window, and a late request_close merely
  // sets the pending flag.
  hwnd_.store(nullptr);
  return result;
}

void WindowWindows::PostPendingClose(HWND h) {
  // Both request_close and InitDialog can get here for the same request; the exchange lets just
  // one of them post.
  if (close_pending_.exchange(false)) PostMessageW(h, kMsgCloseModal, 0, 0);
}

void WindowWindows::request_close() {
  if (HWND h = hwnd_.load()) {
    PostMessageW(h, kMsgCloseModal, 0, 0);
    return;
  }
  // Not initialised yet: the dialog acts on it as soon as it is.
  close_pending_.store(true);
  // The dialog may have initialised between the first load and the store, in which case InitDialog
  // saw no pending request. Reading the handle again closes that gap.
  if (HWND h = hwnd_.load()) PostPendingClose(h);
}

// Destroying the window sends WM_DESTROY, so the close callback runs before this returns and
// before the callbacks are cleared below. If the window is already gone the marshalled work does
// not run, but the object is still reset.
void WindowWindows::cleanup() {
  HWND h = hwnd_.load();
  if (!h) return;
  const bool modal = is_modal_;
  QEL::run_on_window_thread(
      [h, modal] {
        for (const char16_t* p : kAllProps) RemovePropW(h, p);
        if (!modal) DestroyWindow(h);
      },
      h);
  hwnd_.store(nullptr);
  parent_ = nullptr;
  is_modal_ = false;
  close_pending_.store(false);
  {
    std::lock_guard<std::mutex> lock(callbacks_lock_);
    close_callback_ = nullptr;
    ready_callback_ = nullptr;
  }
}

// Fails when there is no window, so the handles that callers captured beforehand are never used
// while null.
bool WindowWindows::Marshal(std::function<void()> work) {
  HWND h = hwnd_.load();
  if (!h) return false;
  return QEL::run_on_window_thread(std::move(work), h);
}

bool WindowWindows::show_window(bool show) {
  HWND h = hwnd_.load();
  return Marshal([h, show] { ShowWindow(h, show ? SW_SHOW : SW_HIDE); });
}

bool WindowWindows::is_visible() {
  HWND h = hwnd_.load();
  return h && IsWindowVisible(h);
}

bool WindowWindows::enable_dragging(bool enable) {
  HWND h = hwnd_.load();
  return Marshal([h, enable] { SetPropW(h, kPropDragging, PropValue(enable ? 1 : 0)); });
}

bool WindowWindows::start_drag_operation() {
  HWND h = hwnd_.load();
  return Marshal([h] {
    // Mouse capture belongs to a thread, so it has to be released on the window's own thread or
    // the move loop would not get the mouse.
    ReleaseCapture();
    // SC_MOVE + HTCAPTION is 0xF010 + 2 = 0xF012, which starts a move as if the caption had been
    // grabbed. The 0xFFF0 mask in WindowProc turns it back into SC_MOVE. The message is sent, so
    // the caller waits until the move ends.
    SendMessageW(h, WM_SYSCOMMAND, SC_MOVE + HTCAPTION, 0);
  });
}

bool WindowWindows::set_size_constraints(int minWidth, int minHeight, int maxWidth, int maxHeight) {
  HWND h = hwnd_.load();
  // The limits are read at the next WM_GETMINMAXINFO, so the current size does not change here.
  // Zero means unset.
  return Marshal([=] {
    SetPropW(h, kPropMinWidth, PropValue(minWidth));
    SetPropW(h, kPropMinHeight, PropValue(minHeight));
    SetPropW(h, kPropMaxWidth, PropValue(maxWidth));
    SetPropW(h, kPropMaxHeight, PropValue(maxHeight));
  });
}

bool WindowWindows::set_non_closable_modal(bool nonClosable) {
  HWND h = hwnd_.load();
  return Marshal([h, nonClosable] {
    if (nonClosable)
      SetPropW(h, kPropNonClosable, PropValue(1));
    else
      RemovePropW(h, kPropNonClosable);
  });
}

bool WindowWindows::set_resizable(bool resizable) {
  HWND h = hwnd_.load();
  return Marshal([h, resizable] {
    LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
    if (resizable)
      style |= (WS_THICKFRAME | WS_MAXIMIZEBOX);
    else
      style &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    SetWindowLongPtrW(h, GWL_STYLE, style);
    // Set before SetWindowPos, because SWP_FRAMECHANGED triggers WM_NCCALCSIZE and the dialog
    // procedure reads this property there.
    SetPropW(h, kPropResizable, PropValue(resizable ? 1 : 0));
    SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
  });
}

bool WindowWindows::set_position(int x, int y) {
  HWND h = hwnd_.load();
  return Marshal([h, x, y] { SetWindowPos(h, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER); });
}

void WindowWindows::run_on_window_thread(std::function<void()> call) {
  HWND h = hwnd_.load();
  if (!h) {
    // Unlike Marshal, the call still runs when there is no window, on the caller's thread.
    if (call) call();
    return;
  }
  QEL::run_on_window_thread(std::move(call), h);
}

void WindowWindows::release_window_classes(DWORD timeoutMs) {
  std::vector<HWND> open;
  HINSTANCE instance;
  {
    std::lock_guard<std::mutex> lock(Live().m);
    // Works on a copy: destroying a window makes its thread take this lock in WM_NCDESTROY, so
    // holding it during the loop would deadlock.
    open.assign(Live().windows.begin(), Live().windows.end());
    instance = Live().instance;
    if (!Live().classesRegistered) return;
  }
  for (HWND h : open) {
    if (!IsWindow(h)) continue;
    // The bound applies to each window in turn, so several unresponsive threads add up: three at
    // 5000 ms can take 15 seconds.
    if (!run_on_window_thread_for([h] { DestroyWindow(h); }, h, timeoutMs))
      QEL_LOG_WARN("QEL::WindowWindows::release_window_classes - window %p did not close", static_cast<void*>(h));
  }
  bool done = true;
  for (const char16_t* cls : {kFramedClass, kPaletteClass}) {
    // Unregistering fails while a window of the class is open. A class that was never registered
    // counts as done, since a program may use just one of the two kinds.
    if (!UnregisterClassW(cls, instance) && GetLastError() != ERROR_CLASS_DOES_NOT_EXIST) {
      done = false;
      QEL_LOG_ERROR("QEL::WindowWindows::release_window_classes - UnregisterClassW failed, err=%u", GetLastError());
    }
  }
  std::lock_guard<std::mutex> lock(Live().m);
  if (done) Live().classesRegistered = false;
}

// ---- window procedure: framed window and palette -------------------------------------

LRESULT CALLBACK WindowWindows::WindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    // The pointer is stored at WM_NCCREATE. Messages that arrive earlier find self null and get
    // default handling.
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs ? cs->lpCreateParams : nullptr));
    return DefWindowProcW(h, msg, wp, lp);
  }
  auto* self = reinterpret_cast<WindowWindows*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (msg) {
    case WM_DESTROY:
      if (self) self->RunCloseCallback();
      return 0;
    case WM_NCDESTROY:
      // WM_NCDESTROY is the window's last message, so the brush is no longer needed and the link
      // to the object can be cut.
      if (self) {
        self->ReleaseBrush();
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
      }
      {
        std::lock_guard<std::mutex> lock(Live().m);
        Live().windows.erase(h);
      }
      return DefWindowProcW(h, msg, wp, lp);
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      // BeginPaint sends the erase message that fills the background and marks the area as
      // painted; without it WM_PAINT would keep coming back.
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      if (self && self->brush_) {
        RECT c{};
        GetClientRect(h, &c);
        FillRect(reinterpret_cast<HDC>(wp), &c, self->brush_);
        return 1;
      }
      return DefWindowProcW(h, msg, wp, lp);
    case WM_CLOSE:
      if (HasProp(h, kPropNonClosable)) return 0;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_GETMINMAXINFO:
      if (HasProp(h, kPropBorderless)) {
        ApplyTrackingLimits(h, reinterpret_cast<MINMAXINFO*>(lp));
        return 0;
      }
      return DefWindowProcW(h, msg, wp, lp);
    case WM_NCCALCSIZE:
      // With wp set, rgrc[0] holds the proposed window rectangle on entry and the client rectangle
      // on return.
      if (wp && HasProp(h, kPropBorderless)) {
        InsetFrame(&reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0]);
        return WVR_REDRAW;
      }
      return DefWindowProcW(h, msg, wp, lp);
    case WM_SYSCOMMAND: {
      // The system uses the low four bits of the command internally, so they are masked off before
      // comparing.
      const WPARAM cmd = wp & 0xFFF0;
      if (cmd == SC_CLOSE && HasProp(h, kPropNonClosable)) return 0;
      if (cmd == SC_MOVE && IsPalette(h) && OwnerOf(h)) {
        // DefWindowProcW runs the whole move loop before returning, so the palette is raised once
        // before the move and once after it.
        Raise(h);
        LRESULT r = DefWindowProcW(h, msg, wp, lp);
        Raise(h);
        return r;
      }
      return DefWindowProcW(h, msg, wp, lp);
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE && IsPalette(h) && OwnerOf(h)) Raise(h);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_ACTIVATEAPP:
      // Posted rather than done here, so the raise happens after the activation messages now in
      // progress.
      if (wp && IsPalette(h) && OwnerOf(h)) PostMessageW(h, kMsgPaletteZOrder, 0, 0);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_EXITSIZEMOVE:
      if (IsPalette(h) && IsWindow(OwnerOf(h))) Raise(h);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_WINDOWPOSCHANGING: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lp);
      HWND owner = IsPalette(h) ? OwnerOf(h) : nullptr;
      // A palette asked to go behind some other window must not end up below its owner. Requests
      // that name the owner, HWND_TOP or HWND_TOPMOST pass unchanged.
      if (pos && owner && !(pos->flags & SWP_NOZORDER) && pos->hwndInsertAfter != owner &&
          pos->hwndInsertAfter != HWND_TOP && pos->hwndInsertAfter != HWND_TOPMOST) {
        if (pos->hwndInsertAfter == HWND_BOTTOM) {
          pos->hwndInsertAfter = HWND_TOP;
        } else {
          // Walks down from the owner. With the order palette, owner, A, B, a request to go behind
          // A finds A below the owner and becomes HWND_TOP.
          for (HWND below = GetWindow(owner, GW_HWNDNEXT); below; below = GetWindow(below, GW_HWNDNEXT)) {
            if (below == pos->hwndInsertAfter) {
              pos->hwndInsertAfter = HWND_TOP;
              break;
            }
          }
        }
      }
      return DefWindowProcW(h, msg, wp, lp);
    }
    case kMsgRunWindowThreadCall:
      handle_window_thread_call(static_cast<std::uint64_t>(lp));
      return 0;
    case kMsgPaletteZOrder:
      if (IsPalette(h) && IsWindow(OwnerOf(h))) Raise(h);
      return DefWindowProcW(h, msg, wp, lp);
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

// ---- dialog procedure: borderless modal dialog ----------------------------------------

void WindowWindows::InitDialog(HWND h) {
  SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Published before the pending close is checked at the end; request_close relies on that order.
  hwnd_.store(h);
  DWORD style = WS_POPUP | WS_VISIBLE;
  if (config_.resizable) style |= WS_THICKFRAME;
  DWORD exStyle = WS_EX_COMPOSITED;
  if (!parent_) exStyle |= WS_EX_TOPMOST;
  SetWindowLongPtrW(h, GWL_STYLE, static_cast<LONG_PTR>(style));
  SetWindowLongPtrW(h, GWL_EXSTYLE, static_cast<LONG_PTR>(exStyle));
  SetPropW(h, kPropBorderless, PropValue(1));
  SetPropW(h, kPropModal, PropValue(1));
  SetPropW(h, kPropResizable, PropValue(config_.resizable ? 1 : 0));
  SetPropW(h, kPropClosable, PropValue(config_.closable ? 1 : 0));
  // The close checks test for presence, so the property is set only when closing is refused.
  if (!config_.closable) SetPropW(h, kPropNonClosable, PropValue(1));
  SquareCorners(h);
  DWORD border = DWMWA_COLOR_NONE;
  DwmSetWindowAttribute(h, DWMWA_BORDER_COLOR, &border, sizeof(border));
  int x, y;
  RECT pr{};
  if (parent_ && GetWindowRect(parent_, &pr)) {
    // Centres on the parent: for one 800 wide at x = 100 and a dialog 400 wide, x is 100 + (800 -
    // 400) / 2 = 300.
    x = pr.left + ((pr.right - pr.left) - width_) / 2;
    y = pr.top + ((pr.bottom - pr.top) - height_) / 2;
  } else {
    x = (GetSystemMetrics(SM_CXSCREEN) - width_) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - height_) / 2;
  }
  SetWindowPos(h, parent_ ? HWND_TOP : HWND_TOPMOST, x, y, width_, height_, 0);
  SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
  SetForegroundWindow(h);
  RunReadyCallback();
  // Comes after the ready callback, so a dialog closed early still reports ready first and closed
  // second.
  PostPendingClose(h);
}

INT_PTR CALLBACK WindowWindows::DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    if (auto* self = reinterpret_cast<WindowWindows*>(lp)) self->InitDialog(h);
    return TRUE;
  }
  auto* self = reinterpret_cast<WindowWindows*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (msg) {
    case WM_COMMAND:
      if (LOWORD(wp) == IDCANCEL) {
        // Escape arrives as IDCANCEL. Sending it on as WM_CLOSE puts it through the same
        // non-closable check and the same callback.
        SendMessageW(h, WM_CLOSE, 0, 0);
        return TRUE;
      }
      // IDOK is swallowed, so Enter does not end the dialog.
      return LOWORD(wp) == IDOK ? TRUE : FALSE;
    case WM_SYSCOMMAND:
      if (HasProp(h, kPropNonClosable)) return (wp & 0xFFF0) == SC_CLOSE ? TRUE : FALSE;
      return FALSE;
    case WM_CLOSE:
      if (HasProp(h, kPropNonClosable)) return TRUE;
      if (self) self->RunCloseCallback();
      EndDialog(h, 2);
      return TRUE;
    case WM_GETMINMAXINFO:
      if (!HasProp(h, kPropBorderless)) return FALSE;
      ApplyTrackingLimits(h, reinterpret_cast<MINMAXINFO*>(lp));
      // A dialog procedure's return value says only that the message was handled; the message's
      // own result goes through DWLP_MSGRESULT.
      SetWindowLongPtrW(h, DWLP_MSGRESULT, 0);
      return TRUE;
    case WM_NCCALCSIZE:
      if (!wp || !HasProp(h, kPropBorderless)) return FALSE;
      // A dialog that is not resizable gets no inset, so its client area covers the whole window.
      if (Prop(h, kPropResizable)) InsetFrame(&reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0]);
      SetWindowLongPtrW(h, DWLP_MSGRESULT, WVR_REDRAW);
      return TRUE;
    case WM_NCHITTEST: {
      if (Prop(h, kPropResizable)) return FALSE;
      LRESULT code = DefWindowProcW(h, msg, wp, lp);
      // The sizing codes HTLEFT to HTBOTTOMRIGHT are consecutive, 10 to 17. Mapping them to
      // HTBORDER removes the sizing cursor and the drag.
      if (code >= HTLEFT && code <= HTBOTTOMRIGHT) code = HTBORDER;
      SetWindowLongPtrW(h, DWLP_MSGRESULT, code);
      return TRUE;
    }
    case kMsgRunWindowThreadCall:
      handle_window_thread_call(static_cast<std::uint64_t>(lp));
      return TRUE;
    case kMsgCloseModal:
      // The program's own close: it skips the non-closable check and ends the dialog with 0, where
      // a close by the user gives 2.
      if (self) self->RunCloseCallback();
      EndDialog(h, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace QEL
