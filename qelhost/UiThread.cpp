/*
 * Gives a message-pumping thread one main window, whose destruction posts the quit message that
 * ends its loop. Start has to succeed before Call has any effect, and Call returns only when the
 * work is done. Stop may be repeated and also runs from the destructor.
 */
#include "qelhost/UiThread.h"

#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/win32.h"

namespace qelhost {

namespace {

const char16_t kFrameClass[] = u"QelHostFrame";

LRESULT CALLBACK FrameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

UiThread::UiThread() = default;
UiThread::~UiThread() { Stop(); }

bool UiThread::Start(const std::u16string& title, int width, int height) {
  // A repeated Start keeps the existing window and ignores the new title and size.
  if (thread_) return mainWindow_ != 0;
  thread_ = std::make_unique<qeltest::platform::UiThread>();
  threadId_ = thread_->id();
  HWND frame = thread_->Run([&] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &FrameProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // Win32 takes a system colour index plus one as a class brush, so that index 0 is not read as
    // no brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kFrameClass;
    RegisterClassW(&wc);
    return CreateWindowExW(0, kFrameClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT,
                           CW_USEDEFAULT, width, height, nullptr, nullptr, wc.hInstance, nullptr);
  });
  mainWindow_ = reinterpret_cast<std::uintptr_t>(frame);
  if (!frame) {
    thread_.reset();
    return false;
  }
  return true;
}

void UiThread::Call(const std::function<void()>& work) {
  if (!thread_ || !work) return;
  // Work handed over from the UI thread itself would wait for a loop that is busy waiting, so it
  // runs directly.
  if (GetCurrentThreadId() == threadId_) {
    work();
    return;
  }
  thread_->Run([&] { work(); });
}

void UiThread::Stop() {
  if (!thread_) return;
  // Closing the main window ends the loop; the thread is then joined.
  if (mainWindow_) PostMessageW(reinterpret_cast<HWND>(mainWindow_), WM_CLOSE, 0, 0);
  thread_.reset();
  mainWindow_ = 0;
}

}  // namespace qelhost
