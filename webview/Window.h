#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32/win32.h"
#include "webview/WebView.h"

namespace QEL {

// Creation record of a native window; copied into the window by value.
struct WindowConfig {
  bool resizable = true;   // the modal dialog gets a sizing frame
  bool movable = false;    // callers' "movable" setting; moving goes through enable_dragging
  bool closable = true;    // false: the user cannot close the modal dialog
  bool reserved_flag = false;
  std::string background_color;  // "#RRGGBB" for a palette; empty = system window colour
  std::uint8_t reserved_byte = 0;
  std::int32_t reserved_a = -1;
  std::int32_t reserved_b = -1;
};

// A native host window: framed window, borderless palette or borderless
// modal dialog. Operations that change a live window run on the window's
// own thread. The order of the virtual operations is fixed.
class Window {
 public:
  virtual ~Window() = default;
  virtual void set_close_callback(std::function<void()> callback) = 0;
  virtual HWND create_window(int width, int height, const std::string& title, HWND parent) = 0;
  virtual HWND create_borderless_palette(int width, int height, HWND owner, const WindowConfig* config) = 0;
  virtual HWND create_borderless_modal_dialog(int width, int height, const WindowConfig& config, HWND parent) = 0;
  virtual int run_message_loop() = 0;
  virtual INT_PTR run_modal() = 0;
  virtual void request_close() = 0;
  virtual void set_ready_callback(std::function<void()> callback) {}
  virtual void cleanup() = 0;
  virtual void* get_native_handle() = 0;
  virtual void* get_view_handle() = 0;
  virtual bool show_window(bool show) = 0;
  virtual bool is_visible() = 0;
  virtual bool enable_dragging(bool enable) = 0;
  virtual bool start_drag_operation() = 0;
  virtual bool set_size_constraints(int minWidth, int minHeight, int maxWidth, int maxHeight) = 0;
  virtual bool set_non_closable_modal(bool nonClosable) = 0;
  virtual bool set_resizable(bool resizable) = 0;
  virtual bool set_position(int x, int y) = 0;
  virtual bool reserved_query() { return false; }
  virtual void run_on_window_thread(std::function<void()> call) = 0;

  static std::unique_ptr<Window> create();
  // {0, 0, client width, client height}, read on the window's thread; all
  // zero for a null handle or an unreadable client rectangle.
  static WebViewRect get_client_rect_from_handle(void* handle);
  // {left, top, width, height} in screen pixels; true only when both sides
  // are at least 1. False (out untouched) when the rectangle cannot be read.
  static bool get_window_rect_from_handle(void* handle, WebViewRect& out);
  static bool is_system_dark_mode();
};

}  // namespace QEL
