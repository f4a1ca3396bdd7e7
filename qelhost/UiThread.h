#pragma once

// The product's UI thread for qelhost: a thread with a visible main window
// that pumps its message queue, so the library finds it by its windows and
// other threads can send it work (web dialogs, panels, marshalled calls).
//
// The library must see the same virtual desktop as this thread: link the
// platform layer into the process once (as a shared library both qelhost
// and QelSDKUI use), not as a second static copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qeltest::platform {
class UiThread;
}

namespace qelhost {

class UiThread {
 public:
  UiThread();
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Starts the thread and creates the main window; false when it could not.
  bool Start(const std::u16string& title, int width = 1280, int height = 800);
  // Runs `work` on the UI thread and waits for it (the caller does not pump).
  void Call(const std::function<void()>& work);
  // Closes the main window, ends the loop and joins the thread.
  void Stop();

  // The main window handle as an integer, as hosts pass "mainWindow".
  std::uintptr_t MainWindow() const { return mainWindow_; }
  std::uint32_t ThreadId() const { return threadId_; }

 private:
  std::unique_ptr<qeltest::platform::UiThread> thread_;  // the loop the tests use too
  std::uintptr_t mainWindow_ = 0;
  std::uint32_t threadId_ = 0;
};

}  // namespace qelhost
