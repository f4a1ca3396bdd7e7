/*
 * Checks how the UI-thread manager chooses the product's window and thread, and how it runs work
 * there from the same or another thread. The selection tests use a local manager, so each starts
 * with nothing cached, while the dispatch tests use the shared instance. The fixture creates
 * windows on threads of its own and records which thread made each one. Its teardown ends the
 * shared manager first, then the windows, then the threads.
 */
#include "core/host/QelUIThreadManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/testsupport_user.h"
#include "platform/win32/win32.h"
#include "tests/support/testsupport_Common.h"

namespace {

using Tessaron::QELDesktopSDK::CallbackRecord;
using Tessaron::QELDesktopSDK::InOutArg;
using Tessaron::QELDesktopSDK::JsonValue;
using Tessaron::QELDesktopSDK::QelUIThreadManager;

LRESULT CALLBACK PlainProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(h, msg, wp, lp); }

void EnsureClasses() {
  static std::once_flag once;
  // Window classes belong to the process and Make runs on several threads, so the registration
  // must happen exactly once.
  std::call_once(once, [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = u"ProductFrame";
    RegisterClassW(&wc);
    wc.lpszClassName = u"QoSplashWindowClass";
    RegisterClassW(&wc);
  });
}

struct Spec {
  int width;
  int height;
  std::u16string title = u"";
  // A visible popup without the overlapped frame earns no frame bonus, so by default a window's
  // score rests on its size and title.
  DWORD style = WS_POPUP | WS_VISIBLE;
  bool splash = false;
  HWND owner = nullptr;
};

HWND Make(const Spec& s) {
  EnsureClasses();
  return CreateWindowExW(0, s.splash ? u"QoSplashWindowClass" : u"ProductFrame", s.title.c_str(), s.style, 10, 10,
                         s.width, s.height, s.owner, nullptr, nullptr, nullptr);
}

// Windows on their own threads, gone with the fixture.
class ThreadManager : public ::testing::Test {
 protected:
  void TearDown() override {
    // The manager goes first because its dispatch window has to be destroyed on the product
    // thread, which must still be running to do it.
    QelUIThreadManager::GetInstance(Tessaron::QELDesktopSDK::kDestroy);
    // DestroyWindow works only on the thread that created the window. A handle that has already
    // gone, such as a child destroyed with its parent, merely makes the call fail.
    for (auto& [t, h] : made_) t->Run([h = h] { return DestroyWindow(h); });
    made_.clear();
    threads_.clear();
  }
  // Held through unique_ptr so that the pointers given out, and those kept in made_, stay valid
  // when the vector grows.
  qeltest::platform::UiThread* Thread() {
    threads_.push_back(std::make_unique<qeltest::platform::UiThread>());
    return threads_.back().get();
  }
  HWND On(qeltest::platform::UiThread* t, const Spec& s) {
    // Capturing by reference is sound because Run hands back the new handle, so the lambda has
    // finished before `s` goes out of scope.
    HWND h = t->Run([&] { return Make(s); });
    made_.emplace_back(t, h);
    return h;
  }
  std::vector<std::unique_ptr<qeltest::platform::UiThread>> threads_;
  std::vector<std::pair<qeltest::platform::UiThread*, HWND>> made_;
};

TEST_F(ThreadManager, ScoringPicksTheBestTopLevelWindowOfThisProcess) {
  auto* product = Thread();
  auto* other = Thread();
  // 1920 x 1080 with "quarnix" in its title and the overlapped frame scores
  // 2073 + 150 + 200 = 2423, above a bare 2200 x 1100 popup (2420).
  HWND big = On(other, {2200, 1100});
  // The upper-case title also shows that the match ignores case.
  HWND main = On(product, {1920, 1080, u"My QUARNIX project", WS_OVERLAPPEDWINDOW | WS_VISIBLE});
  // Left out: too narrow, hidden, a child, owned, another process.
  On(other, {39, 5000});
  // By size alone 3000 x 3000 scores 9000, far above 2423, so any of these would win if its
  // exclusion failed.
  On(other, {3000, 3000, u"tessaron", WS_POPUP});
  On(other, {3000, 3000, u"tessaron", WS_CHILD | WS_VISIBLE, false, big});
  On(other, {3000, 3000, u"owned", WS_POPUP | WS_VISIBLE, false, big});
  qeltest::platform::AddForeignWindow(RECT{0, 0, 4000, 4000}, u"Tessaron elsewhere");

  QelUIThreadManager m;
  ASSERT_TRUE(m.FindProductUIThread());
  EXPECT_EQ(m.GetProductUIThreadId(), product->id());
  EXPECT_EQ(m.GetParentWindow(), main);
  for (const auto& w : qeltest::platform::Windows())
    if (w.foreign) qeltest::platform::RemoveForeignWindow(w.hwnd);
}

TEST_F(ThreadManager, EqualScoresKeepTheFirstEnumeratedAndOneTitleBonusAtMost) {
  auto* a = Thread();
  auto* b = Thread();
  On(a, {1000, 1000, u"tessaron quarnix"});         // 1000 + 150, not + 300
  // Created last, so it is on top and enumerated first; a tie does not displace it. With two title
  // bonuses the other window would reach 1300 and win.
  HWND top = On(b, {1150, 1000});                    // 1150: equal, and above in the z-order
  QelUIThreadManager m;
  ASSERT_TRUE(m.FindProductUIThread());
  EXPECT_EQ(m.GetParentWindow(), top);
  EXPECT_EQ(m.GetProductUIThreadId(), b->id());
}

TEST_F(ThreadManager, NarrowWindowsAreNeverChosen) {
  auto* t = Thread();
  // One below kSmallestSide. Size, title and frame would give 78 + 150 + 200 = 428, so only the
  // width rules it out.
  On(t, {39, 2000, u"tessaron", WS_OVERLAPPEDWINDOW | WS_VISIBLE});
  QelUIThreadManager m;
  EXPECT_FALSE(m.FindProductUIThread());
  EXPECT_EQ(m.GetParentWindow(), nullptr);
}

TEST_F(ThreadManager, ASplashWindowAloneGivesItsThreadButNoMainWindow) {
  auto* t = Thread();
  HWND splash = On(t, {600, 400, u"Loading", WS_POPUP | WS_VISIBLE, true});
  EXPECT_TRUE(QelUIThreadManager::IsSplashWindow(splash));
  EXPECT_FALSE(QelUIThreadManager::IsSplashWindow(nullptr));
  QelUIThreadManager m;
  ASSERT_TRUE(m.FindProductUIThread());
  EXPECT_EQ(m.GetProductUIThreadId(), t->id());
  EXPECT_EQ(m.GetParentWindow(), nullptr);
  // Once the product's frame shows on that thread, it becomes the main window.
  HWND frame = On(t, {1200, 800, u"Project", WS_OVERLAPPEDWINDOW | WS_VISIBLE});
  // The earlier search left no main window, so a second search is needed to pick up the frame.
  ASSERT_TRUE(m.FindProductUIThread());
  EXPECT_EQ(m.GetParentWindow(), frame);
}

TEST_F(ThreadManager, InitializeCachesAMainWindowButOnlyTheThreadOfASplash) {
  auto* t = Thread();
  HWND splash = On(t, {600, 400, u"", WS_POPUP | WS_VISIBLE, true});
  HWND frame = On(t, {1200, 800, u"Project", WS_OVERLAPPEDWINDOW | WS_VISIBLE});
  QelUIThreadManager m;
  EXPECT_TRUE(m.Initialize(nullptr));
  // A non-null value that is no window's handle is refused, unlike null, which is accepted.
  EXPECT_FALSE(m.Initialize(reinterpret_cast<HWND>(0x7777770)));
  EXPECT_TRUE(m.Initialize(splash));
  EXPECT_EQ(m.GetParentWindow(), nullptr);
  EXPECT_EQ(m.GetProductUIThreadId(), t->id());
  // The test body runs on its own thread, not on the one that owns the splash.
  EXPECT_FALSE(m.IsOnProductUIThread());
  EXPECT_TRUE(m.Initialize(frame));
  EXPECT_EQ(m.GetParentWindow(), frame);
  EXPECT_TRUE(m.Initialize(splash));  // already cached: unchanged
  EXPECT_EQ(m.GetParentWindow(), frame);
}

// Leaves the executing thread's id in the request so that a test can tell where the work ran. The
// result 42 differs from both the undelivered code 7 and the record's initial 0.
int RecordThread(void* arg) {
  auto* request = static_cast<InOutArg*>(arg);
  request->outParams = JsonValue(static_cast<std::int64_t>(GetCurrentThreadId()));
  return 42;
}
CallbackRecord RecordingWork() {
  return CallbackRecord::FromFunction(+[](void* arg, void*) -> int { return RecordThread(arg); });
}

// The fixture has made no window here, so there is no product thread to find.
TEST_F(ThreadManager, WithoutAProductThreadTheRequestIsNotDelivered) {
  InOutArg request;
  EXPECT_EQ(QelUIThreadManager::GetInstance()->RunOnUIThread(&request, RecordingWork()), 7);
}

TEST_F(ThreadManager, OnTheProductThreadTheDispatchWindowIsMadeDirectly) {
  EnsureClasses();
  // Made on the test's own thread, which thereby becomes the product thread. It is not in made_,
  // so the test destroys it itself at the end.
  HWND frame = Make({1600, 900, u"Project", WS_OVERLAPPEDWINDOW | WS_VISIBLE});
  auto* m = QelUIThreadManager::GetInstance();
  InOutArg request;
  EXPECT_EQ(m->RunOnUIThread(&request, RecordingWork()), 42);
  EXPECT_EQ(static_cast<DWORD>(request.outParams.AsInt64()), GetCurrentThreadId());
  HWND dispatch = m->EnsureDispatchWindow();
  ASSERT_NE(dispatch, nullptr);
  char16_t cls[64];
  GetClassNameW(dispatch, cls, 64);
  EXPECT_EQ(std::u16string(cls), u"QEL_SDK_UI_DISPATCH_V1");
  EXPECT_EQ(GetWindowLongPtrW(dispatch, GWL_EXSTYLE), WS_EX_NOACTIVATE);
  for (const auto& w : qeltest::platform::Windows()) {
    if (w.hwnd == dispatch) {
      EXPECT_TRUE(w.messageOnly);
    }
  }
  // A request record this module did not send (another copy of the library
  // in the process shares the window class) runs nothing here.
  InOutArg foreign;
  // Its address was never entered among the pending work, so the lookup finds nothing and
  // `handled` keeps its false.
  QelUIThreadManager::DispatchRequest stranger{&foreign, 0, false};
  SendMessageW(dispatch, QelUIThreadManager::kDispatchRequestMessage, 0, reinterpret_cast<LPARAM>(&stranger));
  EXPECT_FALSE(stranger.handled);
  EXPECT_TRUE(foreign.outParams.IsNull());
  // Finalisation destroys it and unregisters the class.
  QelUIThreadManager::GetInstance(Tessaron::QELDesktopSDK::kDestroy);
  EXPECT_FALSE(IsWindow(dispatch));
  WNDCLASSEXW wc{};
  // The lookup fails only once the class is unregistered, so this covers the class as well as the
  // window.
  EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), u"QEL_SDK_UI_DISPATCH_V1", &wc));
  DestroyWindow(frame);
}

TEST_F(ThreadManager, FromAnotherThreadTheProductThreadBootstrapsTheDispatchWindowAndRunsTheRequest) {
  auto* product = Thread();
  HWND frame = On(product, {1600, 900, u"Tessaron Project", WS_OVERLAPPEDWINDOW | WS_VISIBLE});
  // Kept for comparison, since the bootstrap replaces the frame's window procedure for a while and
  // must put this one back.
  const LONG_PTR originalProc = GetWindowLongPtrW(frame, GWLP_WNDPROC);
  auto* m = QelUIThreadManager::GetInstance();
  InOutArg request;
  EXPECT_EQ(m->RunOnUIThread(&request, RecordingWork()), 42);
  EXPECT_EQ(static_cast<DWORD>(request.outParams.AsInt64()), product->id());
  HWND dispatch = m->EnsureDispatchWindow();
  ASSERT_NE(dispatch, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(dispatch, nullptr), product->id());
  EXPECT_EQ(GetWindowLongPtrW(frame, GWLP_WNDPROC), originalProc);  // the subclass is gone again
  EXPECT_EQ(m->GetParentWindow(), frame);

  // Several threads at once all reach the product thread.
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      InOutArg r;
      // Each caller has its own request, so a mix-up between pending entries would show as a wrong
      // thread id or result.
      if (m->RunOnUIThread(&r, RecordingWork()) == 42 && static_cast<DWORD>(r.outParams.AsInt64()) == product->id()) ++ok;
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok.load(), 4);

  // Once the dispatch window has gone, the next request makes a new one.
  product->Run([dispatch] { return DestroyWindow(dispatch); });
  InOutArg again;
  EXPECT_EQ(m->RunOnUIThread(&again, RecordingWork()), 42);
  HWND second = m->EnsureDispatchWindow();
  EXPECT_NE(second, dispatch);
  EXPECT_EQ(GetWindowThreadProcessId(second, nullptr), product->id());
  // A dispatch window that goes before it takes the request did not run it.
  std::atomic<bool> busy{false};
  // Posted by address, so the function object has to outlive its run on the product thread.
  std::function<void()> destroyOnceSent = [second, &busy] {
    busy = true;  // from here on the product thread does not serve sends
    // Waits until the request is sitting in this thread's queue as a sent message, so the window
    // is destroyed with the request still unserved.
    qeltest::WaitFor([] { return (GetQueueStatus(QS_SENDMESSAGE) & QS_SENDMESSAGE) != 0; });
    DestroyWindow(second);
  };
  product->Post(&destroyOnceSent);
  // Sending before the product thread is busy could let it serve the request normally and return
  // 42.
  ASSERT_TRUE(qeltest::WaitFor([&] { return busy.load(); }));
  InOutArg lost;
  EXPECT_EQ(m->RunOnUIThread(&lost, RecordingWork()), 7);
  // The empty output proves that the work did not run, which the code 7 alone would not.
  EXPECT_TRUE(lost.outParams.IsNull());
  InOutArg third;
  EXPECT_EQ(m->RunOnUIThread(&third, RecordingWork()), 42);  // and the next one bootstraps again
  second = m->EnsureDispatchWindow();
  // Finalisation from this thread closes it on the product thread.
  QelUIThreadManager::GetInstance(Tessaron::QELDesktopSDK::kDestroy);
  EXPECT_FALSE(IsWindow(second));
}

}  // namespace
