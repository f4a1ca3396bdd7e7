// A web dialog asked for on a host thread runs on the product's UI thread,
// through the UI thread manager's dispatch window.
#include <gtest/gtest.h>

#include <atomic>

#include "core/host/Exports.h"
#include "core/host/testsupport_HostFakes.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/win32.h"

using namespace Tessaron::QELDesktopSDK;

namespace {

// Notes which thread the dialog request arrives on before the fake records it. The id is atomic
// because the product thread writes it and the test thread reads it.
class ThreadRecordingDialogs : public qeltest::FakeEntryPoints {
 public:
  int DisplayWebDialog(const WebDialogRequest& request) override {
    thread = GetCurrentThreadId();
    return FakeEntryPoints::DisplayWebDialog(request);
  }
  std::atomic<DWORD> thread{0};
};

LRESULT CALLBACK FrameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(h, msg, wp, lp); }

TEST(WebDialogThread, RunsOnTheProductUiThread) {
  qeltest::platform::UiThread product;
  // The window is created inside Run because Win32 ties a window to the thread that creates it.
  HWND frame = product.Run([] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &FrameProc;
    wc.lpszClassName = u"HostProductFrame";
    RegisterClassW(&wc);
    return CreateWindowExW(0, u"HostProductFrame", u"Product", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 1600, 900,
                           nullptr, nullptr, nullptr, nullptr);
  });
  ASSERT_NE(frame, nullptr);
  qeltest::FakeServices services;
  ThreadRecordingDialogs ui;
  qeltest::ScopedHostFakes scopedServices(services);
  // Must follow scopedServices, which also installs a fake for this concern; the null override
  // then puts the real lookup back on top of it.
  qeltest::ScopedProductUIThread realUiThread(nullptr);  // the library's own
  qeltest::ScopedWebDialogs scopedUi(&ui);
  ASSERT_EQ(Initialize_QelSDKUI(), 0);

  JsonValue reply = qeltest::Send("DisplayWebDialog", R"({"url": "https://x", "width": 300, "height": 200,
                                                           "product_meta": {"m": 1}})");
  EXPECT_EQ(qeltest::ReplyCode(reply), 0);
  EXPECT_EQ(reply.Get("product_meta").Get("m").AsInt(), 1);
  ASSERT_EQ(ui.dialogs.size(), 1u);
  // The two checks together show that the call moved to the product thread and did not run on the
  // sender's.
  EXPECT_EQ(ui.thread.load(), product.id());
  EXPECT_NE(ui.thread.load(), GetCurrentThreadId());

  product.Run([] {
    Finalize_QelSDKUI();  // the dispatch window ends on its own thread
    return 0;
  });
  // DestroyWindow works only on the thread that created the window, so this goes through Run too.
  product.Run([frame] { return DestroyWindow(frame); });
}

}  // namespace
