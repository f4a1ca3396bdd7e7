#pragma once

// A thread that pumps its message queue and runs work handed to it, as a
// product's UI thread does: the tests' product threads and qelhost's.

#include <functional>
#include <future>
#include <thread>

#include "platform/win32/kernel.h"
#include "platform/win32/sysinfo.h"
#include "platform/win32/user.h"

namespace qeltest::platform {

class UiThread {
 public:
  static constexpr UINT kRunMessage = WM_APP + 0x3F0;

  UiThread() {
    std::promise<DWORD> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      MSG msg{};
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
      ready.set_value(GetCurrentThreadId());
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!msg.hwnd && msg.message == kRunMessage) {
          (*reinterpret_cast<std::function<void()>*>(msg.lParam))();
          continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    id_ = started.get();
  }
  ~UiThread() { Stop(); }

  // Ends the loop and the thread (its windows are destroyed with it).
  void Stop() {
    if (!thread_.joinable()) return;
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
  }

  // Runs `f` on the thread and waits for its result (without pumping).
  template <typename F>
  auto Run(F f) -> decltype(f()) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::move(f));
    auto result = task.get_future();
    std::function<void()> call = [&task] { task(); };
    PostThreadMessageW(id_, kRunMessage, 0, reinterpret_cast<LPARAM>(&call));
    return result.get();
  }

  // Hands `f` over without waiting.
  void Post(std::function<void()>* f) { PostThreadMessageW(id_, kRunMessage, 0, reinterpret_cast<LPARAM>(f)); }

  DWORD id() const { return id_; }

 private:
  std::thread thread_;
  DWORD id_ = 0;
};

}  // namespace qeltest::platform
