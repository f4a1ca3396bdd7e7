#include "qelhost/UiThread.h"

#include <future>

#include "platform/win32/win32.h"

namespace qelhost {

namespace {

constexpr UINT kCallMessage = WM_APP + 0x200;
const char16_t kFrameClass[] = u"QelHostFrame";

LRESULT CALLBACK FrameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

bool UiThread::Start(const std::u16string& title, int width, int height) {
  if (thread_.joinable()) return mainWindow_ != 0;
  std::promise<std::pair<std::uintptr_t, std::uint32_t>> ready;
  auto started = ready.get_future();
  thread_ = std::thread([&ready, title, width, height] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &FrameProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kFrameClass;
    RegisterClassW(&wc);
    HWND frame = CreateWindowExW(0, kFrameClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT,
                                 CW_USEDEFAULT, width, height, nullptr, nullptr, wc.hInstance, nullptr);
    ready.set_value({reinterpret_cast<std::uintptr_t>(frame), GetCurrentThreadId()});
    if (!frame) return;
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (!msg.hwnd && msg.message == kCallMessage) {
        (*reinterpret_cast<std::function<void()>*>(msg.lParam))();
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  auto [window, tid] = started.get();
  mainWindow_ = window;
  threadId_ = tid;
  if (!window) {
    thread_.join();
    return false;
  }
  return true;
}

void UiThread::Call(const std::function<void()>& work) {
  if (!thread_.joinable() || !work) return;
  if (GetCurrentThreadId() == threadId_) {
    work();
    return;
  }
  std::promise<void> done;
  std::function<void()> call = [&] {
    work();
    done.set_value();
  };
  if (!PostThreadMessageW(threadId_, kCallMessage, 0, reinterpret_cast<LPARAM>(&call))) return;
  done.get_future().wait();
}

void UiThread::Stop() {
  if (!thread_.joinable()) return;
  if (mainWindow_) PostMessageW(reinterpret_cast<HWND>(mainWindow_), WM_CLOSE, 0, 0);
  thread_.join();
  mainWindow_ = 0;
}

}  // namespace qelhost
