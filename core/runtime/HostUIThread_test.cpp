/*
 * Runs the probe against real windows: a hidden one owned by the test thread and a visible one
 * owned by a helper thread, which therefore becomes the UI thread. Both windows must exist before
 * the first probe, since its answer then stays for the process.
 */
#include "core/runtime/SystemUtils.h"

#include <gtest/gtest.h>

#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/win32.h"

namespace {

using Tessaron::QELDesktopSDK::CallAfterHostUIThreadProbe;
using Tessaron::QELDesktopSDK::CallbackRecord;
using Tessaron::QELDesktopSDK::IsHostUIThread;

// The probe keeps one answer per process, so one test covers it.
TEST(HostUIThread, TheFirstProbeFixesTheThreadOfTheFirstVisibleWindow) {
  static const char16_t kClass[] = u"HostProbeWindow";
  WNDCLASSW wc{};
  wc.lpfnWndProc = &DefWindowProcW;
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);
  qeltest::platform::UiThread product;
  HWND hidden = CreateWindowExW(0, kClass, u"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                nullptr);  // not visible: ignored
  HWND shown = product.Run([] {
    return CreateWindowExW(0, kClass, u"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                           nullptr, nullptr);
  });
  int seen = 0;
  CallbackRecord cb = CallbackRecord::FromFunction(
      +[](void* arg, void*) -> int {
        ++*static_cast<int*>(arg);
        return 17;
      });
  EXPECT_EQ(CallAfterHostUIThreadProbe(cb, &seen), 17);
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(cb.IsSet());  // the record is reset after the call
  // This thread made the probe, yet the visible window belongs to the product thread, so that one
  // was picked.
  EXPECT_FALSE(IsHostUIThread());
  EXPECT_TRUE(product.Run([] { return IsHostUIThread(); }));
  // A later window changes nothing.
  ShowWindow(hidden, SW_SHOW);
  EXPECT_FALSE(IsHostUIThread());
  DestroyWindow(hidden);
  // A window can be destroyed only by the thread that created it, hence the call on the product
  // thread.
  product.Run([shown] { return DestroyWindow(shown); });
}

}  // namespace
