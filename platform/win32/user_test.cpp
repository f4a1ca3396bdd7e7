/*
 * Checks the virtual desktop through its public API: window classes, sends and posts between
 * threads, z-order, activation, input, the move loop, dialogs and painting. Most tests create
 * windows with MakeWindow, whose shared class routes each message through TestProc to the test's
 * own Handler, which records it and may answer it. Where a second thread is needed, UiThread owns
 * the windows and Run executes code there, while the test thread sends, posts or injects input and
 * waits for the effect. The desktop is shared by the whole process, so a test that changes screen
 * size, DPI or system colours sets them back. A Handler has to outlive its window, because the
 * window keeps only a raw pointer to it.
 */
#include "platform/win32/user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/gdi.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/testsupport_user.h"
#include "tests/support/testsupport_Common.h"

namespace {

// A window whose procedure is a std::function kept in GWLP_USERDATA and
// which records every message it sees.
struct Handler {
  // Runs on the thread that owns the window. Setting the bool makes the returned value the answer;
  // otherwise the value is dropped and DefWindowProcW handles the message. It may be empty, and
  // tests often assign it after the window exists, so it then misses the creation messages.
  std::function<LRESULT(HWND, UINT, WPARAM, LPARAM, bool*)> fn;
  // Guards seen, which the window's thread appends to while the test thread reads. It does not
  // cover fn.
  std::mutex m;
  std::vector<UINT> seen;
  void Record(UINT msg) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(msg);
  }
  // Returns a copy, so callers can iterate over it without the lock while more messages arrive.
  std::vector<UINT> Seen() {
    std::lock_guard<std::mutex> lock(m);
    return seen;
  }
  int Count(UINT msg) {
    int n = 0;
    for (UINT s : Seen()) n += s == msg;
    return n;
  }
};

// Picks up the Handler pointer from the creation parameter at WM_NCCREATE and finds it again in
// GWLP_USERDATA for each later message. Until it is stored, or when the parameter was null,
// messages go straight to default processing. Recording comes before fn runs, so a message counts
// as seen even if fn leaves it unanswered.
LRESULT CALLBACK TestProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* handler = reinterpret_cast<Handler*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (handler) {
    handler->Record(msg);
    if (handler->fn) {
      bool done = false;
      LRESULT r = handler->fn(h, msg, wp, lp, &done);
      if (done) return r;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

const char16_t kClass[] = u"UserTestWindow";

// Registering the same name twice fails, and windows are created from several threads, so the
// registration runs exactly once per process.
void EnsureClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TestProc;
    wc.lpszClassName = kClass;
    // A system colour index plus one instead of a brush object. The painting test relies on it to
    // see a change of COLOR_WINDOW show up in the window's background.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_WINDOW + 1));
    ASSERT_NE(RegisterClassExW(&wc), 0);
  });
}

// The window belongs to the thread that calls this, so wrap the call in ui.Run to give it to
// another thread. The rectangle is converted to position and size, 400 by 300 by default; for a
// WS_CHILD window it is relative to the parent's client area.
HWND MakeWindow(Handler* handler, DWORD style = WS_OVERLAPPEDWINDOW, HWND parent = nullptr, DWORD exStyle = 0,
                RECT r = {100, 100, 500, 400}) {
  EnsureClass();
  return CreateWindowExW(exStyle, kClass, u"test", style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                         nullptr, nullptr, handler);
}

// Both lie in the application range, where default processing gives them no meaning, so an effect
// seen in a test comes from its Handler.
constexpr UINT kPing = WM_APP + 1;
constexpr UINT kRelay = WM_APP + 2;

TEST(VirtualDesktop, ClassesRegisterOnceAndUnregisterOnlyWithoutWindows) {
  EnsureClass();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &TestProc;
  wc.lpszClassName = u"usertestwindow";  // names compare without case
  // A failed registration must leave the first class usable, since the other tests create their
  // windows from it.
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

  wc.lpszClassName = u"TransientClass";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND h = CreateWindowExW(0, u"TransientClass", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // The open window blocks the removal. After DestroyWindow the same call succeeds, and from then
  // on the name can no longer create windows.
  EXPECT_FALSE(UnregisterClassW(u"TransientClass", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  DestroyWindow(h);
  EXPECT_TRUE(UnregisterClassW(u"TransientClass", nullptr));
  EXPECT_EQ(CreateWindowExW(0, u"TransientClass", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 1407u);  // ERROR_CANNOT_FIND_WND_CLASS
}

// Covers the three ways to get an answer from a window procedure. The handler doubles wParam, so
// each expected number shows that the result came back from the procedure: 21 gives 42, 5 gives
// 10, 4 gives 8.
TEST(VirtualDesktop, SendToOwnWindowRunsAtOnceAndAcrossThreadsBlocksUntilProcessed) {
  Handler handler;
  handler.fn = [](HWND, UINT msg, WPARAM wp, LPARAM, bool* done) -> LRESULT {
    if (msg != kPing) return 0;
    *done = true;
    return static_cast<LRESULT>(wp * 2);
  };
  qeltest::platform::UiThread ui;
  HWND h = ui.Run([&] { return MakeWindow(&handler); });
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ui.Run([&] { return SendMessageW(h, kPing, 21, 0); }), 42);
  EXPECT_EQ(SendMessageW(h, kPing, 5, 0), 10);  // from the test thread: runs on ui's thread
  DWORD_PTR result = 0;
  // Here the return value reports only that the send completed; the procedure's answer comes
  // through the result pointer.
  EXPECT_EQ(SendMessageTimeoutW(h, kPing, 4, 0, SMTO_NORMAL, 5000, &result), 1);
  EXPECT_EQ(result, 8u);
  ui.Run([&] { return DestroyWindow(h); });
}

// A sends to B's window; B's procedure sends back to A's window while A is
// still blocked. A must serve that inner send.
TEST(VirtualDesktop, NestedSendsBetweenTwoThreadsComplete) {
  Handler onA, onB;
  HWND a = MakeWindow(&onA);
  onA.fn = [](HWND, UINT msg, WPARAM wp, LPARAM, bool* done) -> LRESULT {
    if (msg != kPing) return 0;
    *done = true;
    // True because this procedure is running on behalf of another thread's send, the one from B.
    EXPECT_TRUE(InSendMessage());
    return static_cast<LRESULT>(wp + 1);
  };
  onB.fn = [a](HWND, UINT msg, WPARAM wp, LPARAM, bool* done) -> LRESULT {
    if (msg != kRelay) return 0;
    *done = true;
    // For wParam 3, B sends 30 to A, A answers 31, and B returns 310. A is still inside its own
    // SendMessageW to B at that moment, so neither thread would continue if a blocked sender did
    // not serve incoming sends.
    return SendMessageW(a, kPing, wp * 10, 0) * 10;
  };
  qeltest::platform::UiThread ui;
  HWND b = ui.Run([&] { return MakeWindow(&onB); });
  EXPECT_EQ(SendMessageW(b, kRelay, 3, 0), 310);
  ui.Run([&] { return DestroyWindow(b); });
  DestroyWindow(a);
}

TEST(VirtualDesktop, NestedSendsAcrossThreeThreadsComplete) {
  Handler onA, onB, onC;
  // The three windows are created before the handlers are assigned, because the lambdas capture
  // the handles of the other windows.
  HWND a = MakeWindow(&onA);
  qeltest::platform::UiThread tb, tc;
  HWND b = tb.Run([&] { return MakeWindow(&onB); });
  HWND c = tc.Run([&] { return MakeWindow(&onC); });
  onA.fn = [](HWND, UINT msg, WPARAM wp, LPARAM, bool* done) -> LRESULT {
    *done = msg == kPing;
    return static_cast<LRESULT>(wp + 1);
  };
  // B asks C, C asks A (blocked in its send to B), and C also asks B
  // (blocked in its send to C).
  onC.fn = [a, b](HWND, UINT msg, WPARAM wp, LPARAM, bool* done) -> LRESULT {
    if (msg != kRelay) return 0;
    *done = true;
    // With wParam 7 the first send yields 8 from A and the second 1000 from B, 1008 in all. Both
    // targets are themselves blocked in a send when they are asked.
    return SendMessageW(a, kPing, wp, 0) + SendMessageW(b, kPing, 100, 0);
  };
  onB.fn = [c](HWND, UINT msg, WPARAM wp, LPARAM, bool* done) -> LRESULT {
    // This branch answers C's inner ping while B waits for C to finish the relay, so B's procedure
    // is entered a second time before the first call returns.
    if (msg == kPing) {
      *done = true;
      return 1000;
    }
    if (msg != kRelay) return 0;
    *done = true;
    return SendMessageW(c, kRelay, wp, 0);
  };
  EXPECT_EQ(SendMessageW(b, kRelay, 7, 0), 8 + 1000);
  // The other way round at the same time: C and A both start chains.
  std::atomic<LRESULT> fromC{0};
  // Post receives only the address of job, so job must stay alive until C's thread has run it. The
  // wait below ends only after fromC has been set.
  std::function<void()> job = [&] { fromC = SendMessageW(b, kRelay, 1, 0); };
  tc.Post(&job);
  // Two chains now compete for the same windows. Each result must still match its own argument: 2
  // gives 1002... and more exactly 3 + 1000 here, against 2 + 1000 for C's chain with argument 1.
  EXPECT_EQ(SendMessageW(b, kRelay, 2, 0), 3 + 1000);
  // C's chain may still need this thread: keep serving sends while waiting.
  EXPECT_TRUE(qeltest::WaitFor([&] {
    MSG msg;
    // PM_NOREMOVE serves waiting sends without taking posted messages. A plain wait here would
    // leave C's chain stuck when it asks window a, which belongs to this thread.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    // Zero can stand for "not finished" because the finished value is 1002.
    return fromC.load() != 0;
  }));
  EXPECT_EQ(fromC.load(), 2 + 1000);
  tb.Run([&] { return DestroyWindow(b); });
  tc.Run([&] { return DestroyWindow(c); });
  DestroyWindow(a);
}

TEST(VirtualDesktop, DestroyedWindowsAndEndedThreadsFailWithInvalidWindowHandle) {
  Handler handler;
  HWND h = MakeWindow(&handler);
  SetPropW(h, u"Marker", reinterpret_cast<HANDLE>(7));
  ASSERT_TRUE(DestroyWindow(h));
  EXPECT_FALSE(IsWindow(h));
  const std::vector<UINT> seen = handler.Seen();
  auto destroy = std::find(seen.begin(), seen.end(), static_cast<UINT>(WM_DESTROY));
  auto ncdestroy = std::find(seen.begin(), seen.end(), static_cast<UINT>(WM_NCDESTROY));
  // If WM_DESTROY were missing, its iterator would be end() and could not be less than the other,
  // so this one check covers the presence of both messages as well as their order.
  EXPECT_TRUE(destroy < ncdestroy && ncdestroy != seen.end());
  // Clears the thread's last error, so the next check cannot pass on a value left by an earlier
  // call.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(h, kPing, 0, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PostMessageW(h, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // The property was never removed by hand; it goes away with the window.
  EXPECT_EQ(GetPropW(h, u"Marker"), nullptr);
  EXPECT_FALSE(DestroyWindow(h));

  // A thread's windows go with it, with WM_DESTROY on that thread.
  Handler other;
  HWND owned;
  DWORD tid;
  {
    qeltest::platform::UiThread ui;
    // The id is kept because the thread and its UiThread object are gone by the time
    // PostThreadMessageW tries to use it.
    tid = ui.id();
    owned = ui.Run([&] { return MakeWindow(&other); });
    EXPECT_FALSE(DestroyWindow(owned));  // not the owning thread
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_FALSE(IsWindow(owned));
  // Exactly one: the refused DestroyWindow from the wrong thread must not have sent WM_DESTROY,
  // and the thread's end must have sent it once.
  EXPECT_EQ(other.Count(WM_DESTROY), 1);
  EXPECT_EQ(SendMessageW(owned, kPing, 0, 0), 0);
  EXPECT_FALSE(PostThreadMessageW(tid, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

// A sender must not hang when the receiving thread ends without ever serving it. The result is
// zero for either timing: the send is already waiting when the thread ends, or the window is
// already gone when the send starts.
TEST(VirtualDesktop, SendWaitingOnAThreadThatEndsReturnsZero) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Handler handler;
  // Written by the owner thread and polled by this one, hence atomic. A value other than null also
  // tells that creation has finished.
  std::atomic<HWND> h{nullptr};
  std::thread owner([&] {
    h = MakeWindow(&handler);
    WaitForSingleObject(release, INFINITE);  // never pumps
  });
  ASSERT_TRUE(qeltest::WaitFor([&] { return h.load() != nullptr; }));
  // The event is set from a third thread because this one is about to block in SendMessageW.
  std::thread ender([&] { SetEvent(release); });
  EXPECT_EQ(SendMessageW(h.load(), kPing, 1, 0), 0);
  ender.join();
  owner.join();
  EXPECT_EQ(handler.Count(kPing), 0);
  CloseHandle(release);
}

TEST(VirtualDesktop, GetMessageServesSentFirstThenPostedInOrderThenQuit) {
  Handler handler;
  HWND h = MakeWindow(&handler);
  std::vector<WPARAM> order;
  // Runs only on this thread, even for the message the sender thread sends, so order needs no
  // lock.
  handler.fn = [&](HWND, UINT msg, WPARAM wp, LPARAM, bool* done) -> LRESULT {
    if (msg == kPing) order.push_back(wp);
    *done = msg == kPing;
    return 0;
  };
  PostMessageW(h, kPing, 1, 0);
  PostMessageW(h, kPing, 2, 0);
  // Called before any message is retrieved, yet the quit must come out after both posts. The send
  // of 100 arrives last of all and must be served first, which gives 100, 1, 2.
  PostQuitMessage(9);
  std::thread sender([&] { SendMessageW(h, kPing, 100, 0); });
  // The send arrives while the thread is in GetMessageW or before it.
  ASSERT_TRUE(qeltest::WaitFor([&] { return GetQueueStatus(QS_SENDMESSAGE) & QS_SENDMESSAGE; }));
  // Declared outside the loop because GetMessageW returns 0 for WM_QUIT but still fills in the
  // message, whose exit code is checked afterwards.
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  // Joined only after the loop: the sender stays blocked until this thread retrieves messages, so
  // joining earlier would deadlock.
  sender.join();
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 9u);
  EXPECT_EQ(order, (std::vector<WPARAM>{100, 1, 2}));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // the quit flag is gone
  DestroyWindow(h);
}

TEST(VirtualDesktop, PeekMessageFiltersAndKeepsOrRemoves) {
  Handler handler;
  HWND h = MakeWindow(&handler);
  PostMessageW(h, kPing, 1, 0);
  PostMessageW(nullptr, kRelay, 2, 0);  // a thread message
  MSG msg{};
  // The filter passes over kPing, which was posted first, and PM_NOREMOVE leaves kRelay in place
  // for the last retrieval.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, kRelay, kRelay, PM_NOREMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  // Filtering by window skips messages that have no window. The range 0, 0 means no limit on
  // message numbers.
  ASSERT_TRUE(PeekMessageW(&msg, h, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, kPing);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, kRelay);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(h);
}

TEST(VirtualDesktop, MsgWaitWakesForObjectsPostsAndSendsButDispatchesNothing) {
  Handler handler;
  HWND h = MakeWindow(&handler);
  // Auto-reset: the wait that sees the signal consumes it, so the later waits on the same handle
  // can be woken only by messages.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
  std::thread setter([&] { SetEvent(ev); });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10000, QS_ALLINPUT), static_cast<DWORD>(WAIT_OBJECT_0));
  setter.join();

  std::thread poster([&] { PostMessageW(h, kPing, 0, 0); });
  // With one handle, index 1 stands for "messages arrived"; the event would have given index 0.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10000, QS_ALLINPUT), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  poster.join();
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // still queued: nothing was dispatched

  std::thread sender([&] { SendMessageW(h, kRelay, 0, 0); });
  // With no handles the message index is 0, so here WAIT_OBJECT_0 itself reports the waiting send.
  // The count check that follows shows that the wait did not run the procedure.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_SENDMESSAGE), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(handler.Count(kRelay), 0);
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // serves the send
  // Must follow the PeekMessageW call, because the sender cannot finish until this thread has
  // served its message.
  sender.join();
  EXPECT_EQ(handler.Count(kRelay), 1);

  std::thread poster2([&] { PostMessageW(h, kPing, 0, 0); });
  EXPECT_TRUE(WaitMessage());
  poster2.join();
  CloseHandle(ev);
  DestroyWindow(h);
}

TEST(VirtualDesktop, SubclassingReturnsThePreviousProcedureAndChains) {
  Handler handler;
  HWND h = MakeWindow(&handler);
  // Static because a lambda converts to a WNDPROC only if it captures nothing. For the same reason
  // the counter is static, and it is reset below so that a repeated run starts from zero.
  static WNDPROC previous = nullptr;
  static int subclassed;
  subclassed = 0;
  previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
      h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == kPing) ++subclassed;
        return CallWindowProcW(previous, w, m, wp, lp);
      })));
  EXPECT_EQ(previous, &TestProc);
  SendMessageW(h, kPing, 0, 0);
  EXPECT_EQ(subclassed, 1);
  // The Handler saw the message too, which shows that the new procedure passed it on to the old
  // one.
  EXPECT_EQ(handler.Count(kPing), 1);
  SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
  DestroyWindow(h);
}

// The windows are created from low to high, and a new one goes on top, so high must be listed
// before low. The message-only and the child window must not be listed at all.
TEST(VirtualDesktop, EnumerationListsTopLevelWindowsTopFirstWithoutMessageOnly) {
  Handler h1, h2, h3, hc;
  HWND low = MakeWindow(&h1);
  HWND high = MakeWindow(&h2);
  HWND msgOnly = MakeWindow(&h3, 0, HWND_MESSAGE);
  HWND child = MakeWindow(&hc, WS_CHILD | WS_VISIBLE, high);
  std::vector<HWND> seen;
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  // Gives the position in the list, or seen.size() when the window is absent; the two checks
  // against seen.size() below therefore mean "not listed".
  auto pos = [&](HWND w) { return std::find(seen.begin(), seen.end(), w) - seen.begin(); };
  EXPECT_LT(pos(high), pos(low));
  EXPECT_EQ(pos(msgOnly), static_cast<long>(seen.size()));
  EXPECT_EQ(pos(child), static_cast<long>(seen.size()));
  std::vector<HWND> mine;
  EXPECT_TRUE(EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&mine)));
  // Just low and high: the child and the message-only window do not count. The number also depends
  // on earlier tests having left no top-level window on this thread.
  EXPECT_EQ(mine.size(), 2u);
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(child, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_EQ(GetParent(child), high);
  EXPECT_EQ(GetAncestor(child, GA_ROOT), high);
  char16_t name[64];
  // The length of "UserTestWindow" without its terminating null.
  EXPECT_EQ(GetClassNameW(msgOnly, name, 64), 14);
  DestroyWindow(high);
  // The child goes with its parent, so it is not destroyed separately below.
  EXPECT_FALSE(IsWindow(child));
  DestroyWindow(low);
  DestroyWindow(msgOnly);
}

TEST(VirtualDesktop, ZOrderKeepsOwnedAboveOwnerAndTopmostBandAndAsksTheWindow) {
  Handler ho, hp, hx, ht;
  HWND owner = MakeWindow(&ho, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  // For a popup the parent argument sets an owner, not a parent. An owned window stays above its
  // owner and is destroyed with it.
  HWND owned = MakeWindow(&hp, WS_POPUP | WS_VISIBLE, owner, WS_EX_NOACTIVATE);
  HWND other = MakeWindow(&hx, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  EXPECT_TRUE(qeltest::platform::IsAbove(other, owner));
  // Activating the owner lifts it over other, and the owned popup must rise with it. The
  // GW_HWNDNEXT check then shows that nothing has slipped in between the two.
  SetForegroundWindow(owner);
  EXPECT_TRUE(qeltest::platform::IsAbove(owner, other));
  EXPECT_TRUE(qeltest::platform::IsAbove(owned, owner));
  EXPECT_EQ(GetWindow(owned, GW_OWNER), owner);
  EXPECT_EQ(GetWindow(owned, GW_HWNDNEXT), owner);

  // WM_WINDOWPOSCHANGING may change where the window goes.
  ht.fn = [](HWND, UINT msg, WPARAM, LPARAM lp, bool*) -> LRESULT {
    // Edits the pending move in place and leaves the bool unset, so default processing still runs
    // and the changed struct decides the outcome.
    if (msg == WM_WINDOWPOSCHANGING) reinterpret_cast<WINDOWPOS*>(lp)->hwndInsertAfter = HWND_BOTTOM;
    return 0;
  };
  HWND sinker = MakeWindow(&ht, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  // Asks for the top, but the handler turns each request into the bottom, so the window ends up
  // last in the list.
  SetWindowPos(sinker, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_EQ(qeltest::platform::ZOrder().back(), sinker);

  SetWindowPos(other, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  SetForegroundWindow(owner);
  // Activation raises a window only within its band. The owner and its popup are moved forward
  // again, yet both stay below the topmost window.
  EXPECT_TRUE(qeltest::platform::IsAbove(other, owned));  // topmost stays above
  EXPECT_TRUE(GetWindowLongPtrW(other, GWL_EXSTYLE) & WS_EX_TOPMOST);
  DestroyWindow(sinker);
  DestroyWindow(other);
  DestroyWindow(owner);
  EXPECT_FALSE(IsWindow(owned));
}

TEST(VirtualDesktop, ActivationSendsActivateAndActivateAppAcrossApplications) {
  Handler ha, hb;
  HWND a = MakeWindow(&ha, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND b = MakeWindow(&hb, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  // Creating a visible window brings it to the foreground, so the one created last holds it.
  EXPECT_EQ(GetForegroundWindow(), b);
  HWND foreign = qeltest::platform::AddForeignWindow(RECT{0, 0, 300, 300}, u"Other app");
  int appOff = 0, appOn = 0;
  ha.fn = [&](HWND, UINT msg, WPARAM wp, LPARAM, bool*) -> LRESULT {
    // A nonzero wParam means the application is being activated, so it selects which of the two
    // counters goes up.
    if (msg == WM_ACTIVATEAPP) (wp ? appOn : appOff)++;
    return 0;
  };
  const int activatesBefore = hb.Count(WM_ACTIVATE);
  SetForegroundWindow(foreign);
  EXPECT_EQ(hb.Count(WM_ACTIVATE), activatesBefore + 1);  // deactivated
  // Window a was not the active one, yet it is told as well: WM_ACTIVATEAPP goes to the
  // application's windows, not just to the one losing activation.
  EXPECT_EQ(appOff, 1);
  EXPECT_TRUE(qeltest::platform::IsAbove(foreign, b));
  SetForegroundWindow(a);
  EXPECT_EQ(appOn, 1);
  EXPECT_EQ(GetActiveWindow(), a);
  SetForegroundWindow(b);  // within the application: no WM_ACTIVATEAPP
  // Still one of each from the switch to the foreign window and back; moving from a to b adds
  // nothing.
  EXPECT_EQ(appOn + appOff, 2);
  qeltest::platform::RemoveForeignWindow(foreign);
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(VirtualDesktop, SendInputPostsKeysToTheFocusWindowsThread) {
  Handler handler;
  std::atomic<int> escapes{0}, altF4{0};
  handler.fn = [&](HWND, UINT msg, WPARAM wp, LPARAM lp, bool*) -> LRESULT {
    if (msg == WM_KEYDOWN && wp == VK_ESCAPE) ++escapes;
    // Bit 29 of lParam is set while Alt is held, which sets Alt+F4 apart from a plain F4.
    if (msg == WM_SYSKEYDOWN && wp == VK_F4 && (lp & (1 << 29))) ++altF4;
    return 0;
  };
  qeltest::platform::UiThread ui;
  HWND h = ui.Run([&] {
    HWND w = MakeWindow(&handler, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    // Focus belongs to a thread's input state, so it is set on the window's own thread.
    SetFocus(w);
    return w;
  });
  qeltest::platform::ClearInput();
  // Counts the events injected, one press and one release.
  EXPECT_EQ(qeltest::platform::PressKey(VK_ESCAPE), 2u);
  EXPECT_TRUE(qeltest::WaitFor([&] { return escapes.load() == 1; }));
  qeltest::platform::PressKey(VK_F4, true);
  // Default processing of Alt+F4 closes the window.
  EXPECT_TRUE(qeltest::WaitFor([&] { return !IsWindow(h); }));
  // Needs no wait of its own: the window closes as a result of this key press, so the handler has
  // already seen it.
  EXPECT_EQ(altF4.load(), 1);
  auto input = qeltest::platform::LastInput();
  // Escape contributes two entries and Alt+F4 four, with Alt pressed first. Index 3 is therefore
  // F4 going down, which arrives as WM_SYSKEYDOWN because Alt is held.
  ASSERT_EQ(input.size(), 6u);
  EXPECT_EQ(input[0].target, h);
  EXPECT_EQ(input[3].message, static_cast<UINT>(WM_SYSKEYDOWN));
}

TEST(VirtualDesktop, MouseInputGoesToTheWindowUnderTheCursorOrToTheCapture) {
  // One mouse message as the window procedure saw it, so that the test thread can check it later.
  struct Seen {
    HWND target;
    UINT msg;
    WPARAM info;  // the buttons, or the hit code over the non-client area
    POINT where;
    bool buttonState;  // GetKeyState(VK_LBUTTON) as the window's thread saw it
  };
  std::mutex m;
  std::vector<Seen> seen;
  Handler outer, inner;
  // Runs on the window's thread, hence the lock. GetKeyState is called here because it reports the
  // state as this thread knows it, which the test thread could not ask for later.
  auto record = [&](HWND h, UINT msg, WPARAM wp, LPARAM lp, bool*) -> LRESULT {
    if (msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP || msg == WM_NCMOUSEMOVE) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back({h, msg, wp, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, GetKeyState(VK_LBUTTON) < 0});
    }
    return 0;
  };
  outer.fn = record;
  inner.fn = record;
  qeltest::platform::UiThread ui;
  const auto [w, c] = ui.Run([&] {
    // The child's rectangle below is relative to this window's client area, so its offset of 10
    // puts the child at (118, 141) on the screen.
    HWND top = MakeWindow(&outer, WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 0, RECT{100, 100, 500, 400});
    HWND child = MakeWindow(&inner, WS_CHILD | WS_VISIBLE, top, 0, RECT{10, 10, 110, 60});
    return std::pair{top, child};
  });
  auto last = [&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.empty() ? Seen{} : seen.back();
  };
  // Waits for exactly n recorded messages. Each step below expects one more, so a duplicate
  // message makes a later wait fail instead of going unnoticed.
  auto delivered = [&](size_t n) {
    return qeltest::WaitFor([&] {
      std::lock_guard<std::mutex> lock(m);
      return seen.size() == n;
    });
  };
  qeltest::platform::ClearInput();
  // The top window's client area starts at (108, 131), the child's at (118, 141).
  // Over the title bar the position is the screen's, beside the hit code.
  struct Case {
    const char* name;
    POINT at;
    HWND target;
    UINT msg;
    WPARAM info;
    // For client messages this is the screen point less the origin of the target's client area:
    // (300, 300) - (108, 131) = (192, 169), and for the child (150, 160) - (118, 141) = (32, 19).
    POINT where;
  } cases[] = {
      {"top window's client area", {300, 300}, w, WM_MOUSEMOVE, 0, {192, 169}},
      {"child over its parent", {150, 160}, c, WM_MOUSEMOVE, 0, {32, 19}},
      {"title bar", {300, 115}, w, WM_NCMOUSEMOVE, HTCAPTION, {300, 115}},
      {"sizing border", {102, 250}, w, WM_NCMOUSEMOVE, HTLEFT, {102, 250}},
  };
  size_t count = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(WindowFromPoint(k.at), k.target);
    ASSERT_TRUE(SetCursorPos(k.at.x, k.at.y));
    ASSERT_TRUE(delivered(++count));
    const Seen s = last();
    EXPECT_EQ(s.target, k.target);
    EXPECT_EQ(s.msg, k.msg);
    EXPECT_EQ(s.info, k.info);
    // Packs both coordinates into one number, so (192, 169) becomes 192169 and a single check
    // covers x and y.
    EXPECT_EQ(s.where.x * 1000 + s.where.y, k.where.x * 1000 + k.where.y);
  }
  EXPECT_EQ(WindowFromPoint(POINT{50, 50}), nullptr) << "the desktop itself";
  // With the capture the child's area reports to the top window.
  ui.Run([&] { return SetCapture(w); });
  ASSERT_TRUE(SetCursorPos(150, 160));
  ASSERT_TRUE(delivered(++count));
  EXPECT_EQ(last().target, w);
  // The point is now measured from the top window although it lies over the child: (150, 160) -
  // (108, 131) = (42, 29).
  EXPECT_EQ(last().where.x * 1000 + last().where.y, 42029);
  ReleaseCapture();
  // The button: its state travels with the message and is the thread's own.
  ASSERT_EQ(qeltest::platform::SendMouse(MOUSEEVENTF_LEFTDOWN), 1u);
  // The desktop-wide state changes at once, before the window's thread has handled the message.
  // The GetKeyState check further down shows that this thread's own view does not change.
  EXPECT_LT(GetAsyncKeyState(VK_LBUTTON), 0);
  ASSERT_TRUE(delivered(++count));
  EXPECT_EQ(last().msg, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_EQ(last().target, c);
  EXPECT_EQ(last().info, static_cast<WPARAM>(MK_LBUTTON));
  EXPECT_TRUE(last().buttonState);
  EXPECT_GE(GetKeyState(VK_LBUTTON), 0) << "this thread retrieved no mouse message";
  qeltest::platform::SendMouse(MOUSEEVENTF_LEFTUP);
  ASSERT_TRUE(delivered(++count));
  EXPECT_EQ(last().msg, static_cast<UINT>(WM_LBUTTONUP));
  // The buttons in wParam are those still down after the event, so the release reports none.
  EXPECT_EQ(last().info, 0u);
  EXPECT_FALSE(last().buttonState);
  // Relative moves stop at the screen's edge; absolute ones span the screen.
  POINT at{};
  qeltest::platform::SendMouse(MOUSEEVENTF_MOVE, -5000, 10);
  ASSERT_TRUE(GetCursorPos(&at));
  // From (150, 160) the move would reach x = -4850, which is held at 0, and y becomes 170; packed
  // as x * 10000 + y that is 170.
  EXPECT_EQ(at.x * 10000 + at.y, 170);
  qeltest::platform::SendMouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 32768, 65535);
  ASSERT_TRUE(GetCursorPos(&at));
  // On the 1920 by 1080 screen 32768 is half the width, 960, and 65535 is the last row, 1079.
  EXPECT_EQ(at.x * 10000 + at.y, 960 * 10000 + 1079);
  EXPECT_FALSE(GetCursorPos(nullptr));
  qeltest::platform::ClearInput();
}

TEST(VirtualDesktop, TheMoveLoopFollowsTheCursorWhileTheButtonIsDown) {
  Handler handler;
  // Counted on the window's thread and read by the test thread, hence atomic.
  std::atomic<int> entered{0}, exited{0}, moving{0};
  handler.fn = [&](HWND, UINT msg, WPARAM, LPARAM, bool*) -> LRESULT {
    if (msg == WM_ENTERSIZEMOVE) ++entered;
    if (msg == WM_EXITSIZEMOVE) ++exited;
    if (msg == WM_MOVING) ++moving;
    return 0;
  };
  qeltest::platform::UiThread ui;
  HWND h = ui.Run([&] {
    HWND w = MakeWindow(&handler, WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 0, RECT{100, 100, 500, 400});
    SetFocus(w);
    return w;
  });
  // Polls until the window has its top left corner at (x, y). The width must still be 400, so a
  // move that also resized the window would fail.
  auto at = [&](LONG x, LONG y) {
    return qeltest::WaitFor([&] {
      RECT r{};
      GetWindowRect(h, &r);
      return r.left == x && r.top == y && r.right - r.left == 400;
    });
  };
  // Posted, not sent: the move loop runs inside the window's handling of this command, so a send
  // would block the test until the loop ended. The low bits carry the hit code of the title bar.
  auto startLoop = [&] { return PostMessageW(h, WM_SYSCOMMAND, SC_MOVE + HTCAPTION, 0); };
  qeltest::platform::ClearInput();

  // Without the button down the loop ends at once.
  ASSERT_TRUE(startLoop());
  ASSERT_TRUE(qeltest::WaitFor([&] { return exited.load() == 1; }));
  EXPECT_EQ(entered.load(), 1);
  EXPECT_TRUE(at(100, 100));

  // Pressed on the title bar, the loop starts by itself, and the window
  // follows each move until the release.
  ASSERT_TRUE(SetCursorPos(300, 115));
  qeltest::platform::SendMouse(MOUSEEVENTF_LEFTDOWN);
  // The capture shows that the loop has taken over; moves sent before that would not drag the
  // window.
  ASSERT_TRUE(qeltest::WaitFor([&] { return GetCapture() == h; }));
  EXPECT_EQ(entered.load(), 2);
  qeltest::platform::SendMouse(MOUSEEVENTF_MOVE, 50, 30);
  // The window shifts by the same distance as the cursor: (100, 100) plus (50, 30), and after the
  // next move plus (10, 0).
  EXPECT_TRUE(at(150, 130));
  qeltest::platform::SendMouse(MOUSEEVENTF_MOVE, 10, 0);
  EXPECT_TRUE(at(160, 130));
  EXPECT_GE(moving.load(), 2);
  qeltest::platform::SendMouse(MOUSEEVENTF_LEFTUP);
  ASSERT_TRUE(qeltest::WaitFor([&] { return exited.load() == 2 && GetCapture() == nullptr; }));
  qeltest::platform::SendMouse(MOUSEEVENTF_MOVE, 20, 20);
  // Lets the window's thread finish what is queued first. Without it the check could pass merely
  // because the last move had not been handled yet.
  ASSERT_TRUE(qeltest::platform::DrainPostedMessages(GetWindowThreadProcessId(h, nullptr)));
  EXPECT_TRUE(at(160, 130)) << "after the release the window stays";

  // Escape ends the loop with the window back where it started.
  qeltest::platform::SendMouse(MOUSEEVENTF_LEFTDOWN);
  // The cursor is now at (380, 165) and the window's client area starts at y = 161, so this press
  // is not on the title bar and the loop has to be started by command.
  ASSERT_TRUE(startLoop());
  ASSERT_TRUE(qeltest::WaitFor([&] { return GetCapture() == h; }));
  qeltest::platform::SendMouse(MOUSEEVENTF_MOVE, 40, 40);
  EXPECT_TRUE(at(200, 170));
  qeltest::platform::PressKey(VK_ESCAPE);
  ASSERT_TRUE(qeltest::WaitFor([&] { return exited.load() == 3; }));
  // Back to where this loop began, not to the position at creation.
  EXPECT_TRUE(at(160, 130));
  EXPECT_EQ(GetCapture(), nullptr);
  qeltest::platform::ClearInput();
}

TEST(VirtualDesktop, DefaultHitTestAndClientAreaFollowTheStyle) {
  Handler handler;
  HWND h = MakeWindow(&handler, WS_OVERLAPPEDWINDOW, nullptr, 0, RECT{100, 100, 500, 400});
  RECT c{};
  GetClientRect(h, &c);
  // The sizing border takes eight pixels on each side; the height loses the title bar as well.
  EXPECT_EQ(c.right, 400 - 16);
  EXPECT_EQ(c.bottom, 300 - 16 - GetSystemMetrics(SM_CYCAPTION));
  struct Case {
    // Screen points for a window covering x 100 to 499 and y 100 to 399. 498 is within the last
    // eight pixels and hits the right border, 115 lies between the top border and the client area,
    // and (50, 50) is outside the window.
    int x, y;
    LRESULT code;
  } cases[] = {{101, 250, HTLEFT}, {498, 250, HTRIGHT}, {300, 101, HTTOP},       {300, 398, HTBOTTOM},
               {101, 101, HTTOPLEFT}, {498, 398, HTBOTTOMRIGHT}, {300, 115, HTCAPTION}, {300, 250, HTCLIENT},
               {50, 50, HTNOWHERE}};
  for (const auto& k : cases)
    EXPECT_EQ(SendMessageW(h, WM_NCHITTEST, 0, MAKELONG(k.x, k.y)), k.code) << k.x << "," << k.y;
  // A size below the tracking minimum is raised to it.
  SetWindowPos(h, nullptr, 0, 0, 20, 20, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT r{};
  GetWindowRect(h, &r);
  // The requested width of 20 is below the minimum, so the metric's value is used instead.
  EXPECT_EQ(r.right - r.left, GetSystemMetrics(SM_CXMINTRACK));
  DestroyWindow(h);
}

// Lets another thread end the dialog: the message is sent to it with the result in wParam, so
// EndDialog runs on the dialog's own thread.
constexpr UINT kEndFromOutside = WM_APP + 7;

// Filled in by the dialog procedure and read after the dialog returns. The two observed flags
// start out at the values the test does not expect, so a step that never ran shows up as a
// failure.
struct DialogLog {
  std::vector<UINT> commands;
  bool visibleAtInit = true;
  bool ownerDisabledInLoop = false;
  HWND owner = nullptr;
  bool handleClose = false;
};

// Receives the log as the lParam of WM_INITDIALOG and keeps it in DWLP_USER. Messages that come
// earlier find a null log, which is why the default branch does not touch it. TRUE means handled;
// FALSE leaves the message to the dialog's default processing.
INT_PTR CALLBACK TestDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* log = reinterpret_cast<DialogLog*>(GetWindowLongPtrW(h, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(h, DWLP_USER, lp);
      reinterpret_cast<DialogLog*>(lp)->visibleAtInit = IsWindowVisible(h);
      return TRUE;
    case WM_COMMAND:
      log->commands.push_back(LOWORD(wp));
      if (log->owner) log->ownerDisabledInLoop = !IsWindowEnabled(log->owner);
      // The result 77 comes from here alone, so a dialog returning it shows that the route ended
      // in an IDCANCEL command.
      if (LOWORD(wp) == IDCANCEL) EndDialog(h, 77);
      return TRUE;
    case WM_CLOSE:
      // On FALSE the default processing turns the close into an IDCANCEL command; on TRUE the
      // close has no further effect.
      return log->handleClose ? TRUE : FALSE;
    case kEndFromOutside:
      EndDialog(h, static_cast<INT_PTR>(wp));
      return TRUE;
    default:
      return FALSE;
  }
}

// The smallest complete template: no controls, then three zero words for no menu, the default
// class and an empty title. They have to follow the 18-byte header without a gap, which the
// header's packing ensures. No font data is needed because DS_SETFONT is not set.
struct EmptyTemplate {
  DLGTEMPLATE header{WS_POPUP | DS_CENTER, 0, 0, 0, 0, 40, 30};
  WORD menu = 0, cls = 0, title = 0;
};

// Finds a dialog of the calling thread by the system's dialog class name, or returns null. It must
// therefore run on the thread that shows the dialog.
HWND FindDialog() {
  for (const auto& w : qeltest::platform::Windows())
    if (w.className == u"#32770" && w.threadId == GetCurrentThreadId()) return w.hwnd;
  return nullptr;
}

TEST(VirtualDesktop, ModalDialogRoutesEscapeAltF4AndCloseAndRestoresItsOwner) {
  Handler ho;
  HWND owner = MakeWindow(&ho, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  EmptyTemplate tmpl;

  struct Route {
    const char* name;
    std::function<void(HWND)> act;
  } routes[] = {
      {"escape", [](HWND) { qeltest::platform::PressKey(VK_ESCAPE); }},
      {"alt+f4", [](HWND) { qeltest::platform::PressKey(VK_F4, true); }},
      {"close box", [](HWND d) { PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"WM_CLOSE", [](HWND d) { PostMessageW(d, WM_CLOSE, 0, 0); }},
  };
  for (auto& route : routes) {
    // A fresh log for each route, so the commands checked below come from that route alone.
    DialogLog log;
    log.owner = owner;
    // The user acts once the dialog runs its loop: a message posted to a
    // helper window beforehand is dispatched by that loop.
    std::function<void()> act = [&] { route.act(FindDialog()); };
    // Static because the helper's window procedure captures nothing. It points to a local of this
    // iteration and is cleared before that local goes out of scope.
    static std::function<void()>* pending = nullptr;
    pending = &act;
    HWND kicker = MakeWindow(&ho, 0);
    SetWindowLongPtrW(kicker, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND w, UINT m, WPARAM, LPARAM) -> LRESULT {
                        if (m == WM_APP + 9 && pending) (*pending)();
                        return 0;
                      }));
    // Has to be posted before the next call, which does not return until the dialog has ended.
    PostMessageW(kicker, WM_APP + 9, 0, 0);
    INT_PTR code = DialogBoxIndirectParamW(nullptr, &tmpl.header, owner, &TestDialogProc, reinterpret_cast<LPARAM>(&log));
    EXPECT_EQ(code, 77) << route.name;
    // Whichever way the user closes it, the dialog procedure sees a single IDCANCEL.
    EXPECT_EQ(log.commands, std::vector<UINT>{IDCANCEL}) << route.name;
    EXPECT_FALSE(log.visibleAtInit) << route.name;
    // While the dialog runs, its owner must not take input; the check after this one confirms that
    // it is enabled again afterwards.
    EXPECT_TRUE(log.ownerDisabledInLoop) << route.name;
    EXPECT_TRUE(IsWindowEnabled(owner)) << route.name;
    EXPECT_EQ(FindDialog(), nullptr) << route.name;
    DestroyWindow(kicker);
    pending = nullptr;
  }

  // A dialog procedure that answers TRUE stops the default processing, and a
  // send from another thread can end the dialog.
  DialogLog log;
  log.handleClose = true;
  std::thread outside([&] {
    HWND d = nullptr;
    // FindDialog looks only at the calling thread's windows, so this thread searches the whole
    // list. Waiting for WS_VISIBLE ensures that WM_INITDIALOG has already stored the log.
    ASSERT_TRUE(qeltest::WaitFor([&] {
      for (const auto& w : qeltest::platform::Windows())
        if (w.className == u"#32770" && (w.style & WS_VISIBLE)) d = w.hwnd;
      return d != nullptr;
    }));
    SendMessageW(d, WM_CLOSE, 0, 0);
    // The 5 travels in wParam and becomes the return value of the dialog call. It also shows that
    // the dialog was still open after the WM_CLOSE before it.
    SendMessageW(d, kEndFromOutside, 5, 0);
  });
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &tmpl.header, owner, &TestDialogProc, reinterpret_cast<LPARAM>(&log)), 5);
  outside.join();
  // No IDCANCEL arrived, so answering WM_CLOSE with TRUE did stop the default processing.
  EXPECT_TRUE(log.commands.empty());
  DestroyWindow(owner);
}

TEST(VirtualDesktop, ScreenMonitorAndDpiAreConfigurable) {
  qeltest::platform::SetScreenSize(2560, 1440);
  qeltest::platform::SetDpi(144);
  Handler handler;
  HWND h = MakeWindow(&handler);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 2560);
  EXPECT_EQ(GetDpiForWindow(h), 144u);
  // Sets cbSize, the first member, and zeroes the rest.
  MONITORINFO mi{sizeof(mi)};
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi));
  EXPECT_EQ(mi.rcMonitor.right, 2560);
  EXPECT_TRUE(mi.dwFlags & MONITORINFOF_PRIMARY);
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 144);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), 144);
  EXPECT_EQ(GetDeviceCaps(screen, 12), 0) << "an index it does not know";
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 0) << "a released context";
  // Puts back the size and DPI that other tests count on, such as the cursor positions in the
  // mouse test.
  qeltest::platform::SetScreenSize(1920, 1080);
  qeltest::platform::SetDpi(96);
  DestroyWindow(h);
  EXPECT_EQ(GetDpiForWindow(h), 0u);
}

TEST(VirtualDesktop, BrushesSystemColoursAndPaintingAreObservable) {
  // Compared relative to this starting count, because other brushes may already be alive.
  const int before = qeltest::platform::LiveBrushCount();
  HBRUSH b = CreateSolidBrush(RGB(1, 2, 3));
  EXPECT_EQ(qeltest::platform::LiveBrushCount(), before + 1);
  COLORREF c = 0;
  ASSERT_TRUE(qeltest::platform::BrushColor(b, &c));
  EXPECT_EQ(c, RGB(1, 2, 3));
  EXPECT_TRUE(DeleteObject(b));
  // A second delete must fail and must not lower the live count again.
  EXPECT_FALSE(DeleteObject(b));
  EXPECT_EQ(qeltest::platform::LiveBrushCount(), before);

  Handler handler;
  HWND h = MakeWindow(&handler);
  qeltest::platform::SetSysColor(COLOR_WINDOW, RGB(10, 20, 30));
  EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(10, 20, 30));
  // The colour was changed after the window was created, so this shows that the background is
  // looked up through the system colour at painting time and not fixed at registration.
  ASSERT_TRUE(qeltest::platform::PaintedBackground(h, &c));  // the class brush: COLOR_WINDOW + 1
  EXPECT_EQ(c, RGB(10, 20, 30));
  qeltest::platform::ResetSysColors();
  EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
  DWORD corner = DWMWCP_DONOTROUND, read = 0;
  EXPECT_EQ(DwmSetWindowAttribute(h, DWMWA_WINDOW_CORNER_PREFERENCE, &corner, sizeof(corner)), S_OK);
  // Reads the stored attribute back through the test support, since on this desktop the setting
  // has no other effect that the test looks at.
  EXPECT_TRUE(qeltest::platform::WindowAttribute(h, DWMWA_WINDOW_CORNER_PREFERENCE, &read));
  EXPECT_EQ(read, 1u);
  DestroyWindow(h);
  EXPECT_EQ(DwmSetWindowAttribute(h, DWMWA_WINDOW_CORNER_PREFERENCE, &corner, sizeof(corner)), E_HANDLE);
}

}  // namespace
