#pragma once

#include <atomic>
#include <mutex>

#include "webview/Window.h"

namespace QEL {

// QEL::Window over Win32.
class WindowWindows : public Window {
 public:
  WindowWindows() = default;
  // Destroys a window that is still there, so no message reaches a
  // released object.
  ~WindowWindows() override;

  void set_close_callback(std::function<void()> callback) override;
  HWND create_window(int width, int height, const std::string& title, HWND parent) override;
  HWND create_borderless_palette(int width, int height, HWND owner, const WindowConfig* config) override;
  HWND create_borderless_modal_dialog(int width, int height, const WindowConfig& config, HWND parent) override;
  int run_message_loop() override;
  INT_PTR run_modal() override;
  void request_close() override;
  void set_ready_callback(std::function<void()> callback) override;
  void cleanup() override;
  void* get_native_handle() override { return hwnd_.load(); }
  void* get_view_handle() override { return hwnd_.load(); }
  bool show_window(bool show) override;
  bool is_visible() override;
  bool enable_dragging(bool enable) override;
  bool start_drag_operation() override;
  bool set_size_constraints(int minWidth, int minHeight, int maxWidth, int maxHeight) override;
  bool set_non_closable_modal(bool nonClosable) override;
  bool set_resizable(bool resizable) override;
  bool set_position(int x, int y) override;
  void run_on_window_thread(std::function<void()> call) override;

  // Destroys the windows of this layer's classes that are still open and
  // unregisters the classes; runs at finalisation.
  static void release_window_classes(DWORD timeoutMs);

  static LRESULT CALLBACK WindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  static INT_PTR CALLBACK DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

 private:
  bool Marshal(std::function<void()> work);
  void RunCloseCallback();
  void RunReadyCallback();
  void InitDialog(HWND h);
  void ReleaseBrush();
  void PostPendingClose(HWND h);

  std::atomic<HWND> hwnd_{nullptr};
  HINSTANCE instance_ = nullptr;
  HWND parent_ = nullptr;
  bool is_modal_ = false;
  WindowConfig config_;
  std::mutex callbacks_lock_;  // never held while a callback runs
  std::function<void()> close_callback_;
  std::function<void()> ready_callback_;
  int width_ = 0;
  int height_ = 0;
  // A palette's own background brush, released with its window.
  HBRUSH brush_ = nullptr;
  // request_close that came before the dialog had initialised.
  std::atomic<bool> close_pending_{false};
};

}  // namespace QEL
