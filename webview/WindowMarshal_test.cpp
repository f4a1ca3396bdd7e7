/*
 * Exercises handing a function to the thread that owns a window, through kMsgRunWindowThreadCall.
 * The window procedure here records the id it receives and then runs the pending call, so a test
 * can check both where a call ran and whether a message carried it. Windows are created on helper
 * UI threads, since a window belongs to the thread that creates it. The recorded ids are shared by
 * the tests, so those that look at them empty the list first with TakeIds. The pending count shows
 * that failed or finished calls leave nothing behind.
 */
#include "webview/WindowMarshal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/win32/testsupport_ui_thread.h"
#include "tests/support/testsupport_Common.h"
#include "platform/win32/win32.h"

namespace {

// A window that runs marshalled calls and records the ids it was sent.
std::mutex g_idsLock;
std::vector<LPARAM> g_ids;

LRESULT CALLBACK CallWindowProc6024(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == QEL::kMsgRunWindowThreadCall) {
    {
      // The lock covers only the push. The call run next may wait on a window of another thread
      // whose procedure takes the same lock, as the nested test does, and holding it across the
      // call would deadlock.
      std::lock_guard<std::mutex> lock(g_idsLock);
      g_ids.push_back(lp);
    }
    QEL::handle_window_thread_call(static_cast<std::uint64_t>(lp));
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

HWND MakeCallWindow(bool handles = true) {
  static std::once_flag once;
  // Tests make windows from several threads, so the two classes are registered under call_once.
  // The second class reuses the structure with DefWindowProcW, which ignores the call message.
  std::call_once(once, [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &CallWindowProc6024;
    wc.lpszClassName = u"MarshalTestWindow";
    RegisterClassW(&wc);
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = u"MarshalDeafWindow";
    RegisterClassW(&wc);
  });
  return CreateWindowExW(0, handles ? u"MarshalTestWindow" : u"MarshalDeafWindow", u"", WS_OVERLAPPEDWINDOW, 0, 0,
                         200, 200, nullptr, nullptr, nullptr, nullptr);
}

std::vector<LPARAM> TakeIds() {
  std::lock_guard<std::mutex> lock(g_idsLock);
  // Copies and clears under one lock, so an id pushed meanwhile lands in this result or the next,
  // never in neither.
  auto r = g_ids;
  g_ids.clear();
  return r;
}

TEST(WindowThreadCalls, RunInlineOnTheOwningThreadOrWithoutAWindow) {
  HWND h = MakeCallWindow();
  TakeIds();
  DWORD ranOn = 0;
  EXPECT_TRUE(QEL::run_on_window_thread([&] { ranOn = GetCurrentThreadId(); }, h));
  EXPECT_EQ(ranOn, GetCurrentThreadId());
  EXPECT_TRUE(TakeIds().empty());  // no message was involved
  ranOn = 0;
  EXPECT_TRUE(QEL::run_on_window_thread([&] { ranOn = GetCurrentThreadId(); }, nullptr));
  EXPECT_EQ(ranOn, GetCurrentThreadId());
  EXPECT_TRUE(QEL::run_on_window_thread(nullptr, h));  // an empty call does nothing
  DestroyWindow(h);
}

TEST(WindowThreadCalls, TwoThreadsMarshallingToOneWindowEachWaitForTheirOwnCall) {
  qeltest::platform::UiThread ui;
  HWND h = ui.Run([] { return MakeCallWindow(); });
  TakeIds();
  constexpr int kRounds = 50;
  std::atomic<int> wrongThread{0};
  auto worker = [&](std::atomic<int>* ran) {
    for (int i = 0; i < kRounds; ++i) {
      // Each worker has its own counter. If the wait ended on the other worker's call, this
      // counter would still equal before when the call returns.
      int before = ran->load();
      bool ok = QEL::run_on_window_thread(
          [&] {
            if (GetCurrentThreadId() != ui.id()) ++wrongThread;
            ++*ran;
          },
          h);
      if (!ok || ran->load() != before + 1) ++wrongThread;  // ran before the caller returned
    }
  };
  std::atomic<int> ranA{0}, ranB{0};
  std::thread a(worker, &ranA), b(worker, &ranB);
  a.join();
  b.join();
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(ranA.load() + ranB.load(), 2 * kRounds);
  auto ids = TakeIds();
  // Two workers with 50 rounds each make 100 calls, and 100 distinct ids show that no two calls
  // shared one.
  EXPECT_EQ(std::set<LPARAM>(ids.begin(), ids.end()).size(), static_cast<size_t>(2 * kRounds));
  EXPECT_EQ(QEL::pending_window_thread_calls(), 0u);
  // DestroyWindow works only on the thread that created the window, hence the trip through the UI
  // thread.
  ui.Run([&] { return DestroyWindow(h); });
}

TEST(WindowThreadCalls, NestedCallsToTheSameWindowRunInlineAndToAnotherWindowAreMarshalled) {
  qeltest::platform::UiThread ui, other;
  HWND h = ui.Run([] { return MakeCallWindow(); });
  HWND g = other.Run([] { return MakeCallWindow(); });
  TakeIds();
  DWORD innerOn = 0, otherOn = 0;
  EXPECT_TRUE(QEL::run_on_window_thread(
      [&] {
        // Already on the thread that owns h, so this runs inline and records no id. The next call
        // targets g on another thread and has to be sent.
        QEL::run_on_window_thread([&] { innerOn = GetCurrentThreadId(); }, h);
        QEL::run_on_window_thread([&] { otherOn = GetCurrentThreadId(); }, g);
      },
      h));
  EXPECT_EQ(innerOn, ui.id());
  EXPECT_EQ(otherOn, other.id());
  EXPECT_EQ(TakeIds().size(), 2u);  // the outer call and the one to the other window
  ui.Run([&] { return DestroyWindow(h); });
  other.Run([&] { return DestroyWindow(g); });
}

TEST(WindowThreadCalls, UnknownIdsDoNothingAndUndeliveredCallsAreWithdrawn) {
  qeltest::platform::UiThread ui;
  HWND h = ui.Run([] { return MakeCallWindow(); });
  HWND deaf = ui.Run([] { return MakeCallWindow(false); });
  EXPECT_EQ(SendMessageW(h, QEL::kMsgRunWindowThreadCall, 0, 987654321), 0);
  EXPECT_EQ(QEL::pending_window_thread_calls(), 0u);

  bool ran = false;
  // The lambda refers to a local variable, so an undelivered call must leave the table and not run
  // later.
  EXPECT_FALSE(QEL::run_on_window_thread([&] { ran = true; }, deaf));  // its procedure ignores the message
  EXPECT_EQ(QEL::pending_window_thread_calls(), 0u);
  ui.Stop();  // the windows go with their thread
  EXPECT_FALSE(QEL::run_on_window_thread([&] { ran = true; }, h));
  EXPECT_FALSE(ran);
  EXPECT_EQ(QEL::pending_window_thread_calls(), 0u);
}

TEST(WindowThreadCalls, BoundedCallsGiveUpOnAThreadThatDoesNotPump) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> h{nullptr};
  std::thread stuck([&] {
    h = MakeCallWindow();
    // The thread owns a window but never pumps messages, so a message sent to it stays untaken and
    // the 20 ms bound has to end the wait.
    WaitForSingleObject(release, INFINITE);
  });
  while (!h.load()) std::this_thread::yield();
  bool ran = false;
  EXPECT_FALSE(QEL::run_on_window_thread_for([&] { ran = true; }, h.load(), 20));
  EXPECT_EQ(QEL::pending_window_thread_calls(), 0u);
  SetEvent(release);
  stuck.join();
  // Read after the join, when the owning thread can no longer run anything.
  EXPECT_FALSE(ran);
  CloseHandle(release);
}

TEST(WindowThreadCalls, PostedCallsRunLaterOnTheOwningThread) {
  qeltest::platform::UiThread ui;
  HWND h = ui.Run([] { return MakeCallWindow(); });
  ASSERT_TRUE(h);
  std::atomic<DWORD> ranOn{0};
  std::atomic<bool> returnedFirst{false};
  ui.Run([&] {
    // Posted from the owning thread itself: it runs only after this returns.
    EXPECT_TRUE(QEL::post_to_window_thread([&] { ranOn = returnedFirst ? GetCurrentThreadId() : 1; }, h));
    returnedFirst = true;
    return 0;
  });
  EXPECT_TRUE(qeltest::WaitFor([&] { return ranOn.load() != 0; }));
  EXPECT_EQ(ranOn.load(), ui.id());
  bool ran = false;
  EXPECT_FALSE(QEL::post_to_window_thread([&] { ran = true; }, nullptr));
  // Posting refuses an empty call, whereas run_on_window_thread accepts one and returns true.
  EXPECT_FALSE(QEL::post_to_window_thread(nullptr, h));
  ui.Run([h] { return DestroyWindow(h); });
  // Counted just before the failing post, so the check is that this post adds no entry of its own.
  const std::size_t pending = QEL::pending_window_thread_calls();
  EXPECT_FALSE(QEL::post_to_window_thread([&] { ran = true; }, h)) << "a window that is gone";
  EXPECT_EQ(QEL::pending_window_thread_calls(), pending);
  EXPECT_FALSE(ran);
}

}  // namespace
