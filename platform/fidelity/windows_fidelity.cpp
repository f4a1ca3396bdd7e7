// The window manager: queues, sends across threads, lifetime, properties,
// window slots and subclassing, z-order of owned windows, enumeration.
#include "Fidelity.h"

#if FID_WINDOWS || defined(FID_HAVE_WINDOWS)

#include <atomic>
#include <vector>

namespace {

// Drives the window manager through real windows and compares what their procedures recorded with
// the expected order, replies and error codes. Most tests make a window whose user-data slot
// points to a recorder on the test's stack, send or post WM_APP messages to it, and then read the
// recorder. Tests about destruction, activation, keys and placement register classes of their own,
// and most of those procedures write to global lists that the test clears first. Helper threads
// own windows where a second queue is needed, and events or thread waits order their access to the
// shared recorders. A recorder has to outlive its window, since the procedure writes through the
// raw pointer.
const WCHAR* const kClass = W("QelFidelityWindow");

// What the window procedure saw, per window (GWLP_USERDATA points here).
struct Seen {
  // Only WM_APP to WM_APP + 15 are recorded, so system messages don't disturb the comparisons.
  // Each entry has its wParam at the same index in appParams.
  std::vector<UINT> messages;
  std::vector<WPARAM> appParams;
  DWORD threadOfLastApp = 0;
  HWND sendBackTo = nullptr;  // WM_APP+1 sends WM_APP+2 here first
  // The reply to the send made through sendBackTo, kept so that the test can check the inner reply
  // apart from the outer one.
  LRESULT sentBack = 0;
  bool destroyed = false;
};

// Gives null until WM_NCCREATE has filled the slot, and for a destroyed window, so callers have to
// test the result.
Seen* SeenOf(HWND h) { return reinterpret_cast<Seen*>(GetWindowLongPtrW(h, GWLP_USERDATA)); }

// Gives fixed replies that tests can compute: WM_APP + 2 answers 5, and WM_APP + 3 answers twice
// its wParam. WM_APP + 1 answers one more than the reply to its nested send, or goes to default
// processing when sendBackTo is null.
LRESULT CALLBACK RecordingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // CreateWindowExW's last argument arrives here and goes into the slot. An overlapped window can
  // get a message before this one, which is why the pointer is checked below.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  Seen* seen = SeenOf(h);
  if (seen) {
    if (msg >= WM_APP && msg < WM_APP + 16) {
      seen->messages.push_back(msg);
      seen->appParams.push_back(w);
      seen->threadOfLastApp = GetCurrentThreadId();
    }
    if (msg == WM_DESTROY) seen->destroyed = true;
    if (msg == WM_APP + 1 && seen->sendBackTo) {
      // Blocks this thread until the other window replies. With a reply of 5 the outer sender gets
      // 6, which proves that the nested send finished first.
      seen->sentBack = SendMessageW(seen->sendBackTo, WM_APP + 2, 0, 0);
      return seen->sentBack + 1;
    }
    if (msg == WM_APP + 2) return 5;
    if (msg == WM_APP + 3) return static_cast<LRESULT>(w) * 2;
  }
  return DefWindowProcW(h, msg, w, l);
}

// Returns 0 when registration fails, for example because the name is taken in this module; the
// error code is left for the caller to read.
ATOM RegisterWindowClass(const WCHAR* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  return RegisterClassExW(&wc);
}

void RegisterOnce() {
  static bool done = false;
  // The flag is set only after a successful registration, so a failed attempt is repeated on the
  // next call.
  if (!done) done = RegisterWindowClass(kClass, &RecordingProc) != 0;
}

// The window belongs to the calling thread, whose queue gets its messages. The recorder passed as
// seen must live until the window is destroyed. Without WS_CHILD in the style, parent becomes the
// owner.
HWND MakeWindow(Seen* seen, HWND parent = nullptr, DWORD style = WS_OVERLAPPEDWINDOW) {
  RegisterOnce();
  return CreateWindowExW(0, kClass, W("fidelity"), style, 10, 10, 200, 150, parent, nullptr,
                         GetModuleHandleW(nullptr), seen);
}

// Handles what is waiting without blocking.
void Pump() {
  // Filtering on a null window takes messages for every window of this thread and also thread
  // messages. PeekMessageW serves waiting sent messages along the way.
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// A thread that makes a window and serves its queue until WM_QUIT.
struct WindowThread {
  // Written by the helper thread while it handles messages. Tests read it after a send has
  // returned, when the owner has finished that message.
  Seen seen;
  HWND hwnd = nullptr;
  // Manual reset, so the event stays set once the window exists, and a later wait returns at once.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = nullptr;
  DWORD id = 0;
  bool exitAtOnce = false;  // leave without a loop (and without DestroyWindow)
  // Stores the window before setting the event, so a caller that has waited on ready sees the
  // final hwnd, which is null if creation failed.
  static DWORD WINAPI Run(LPVOID p) {
    auto* self = static_cast<WindowThread*>(p);
    self->hwnd = MakeWindow(&self->seen);
    SetEvent(self->ready);
    // Ending the thread here leaves the window for the system to destroy, the behaviour
    // AThreadsWindowsAreDestroyedWhenItEnds checks.
    if (self->exitAtOnce) return 0;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    // A message handled in the loop may already have destroyed the window, so it is checked first.
    if (IsWindow(self->hwnd)) DestroyWindow(self->hwnd);
    return 0;
  }
  // The thread gets this object's address, so the object must neither move nor die while the
  // thread runs. Set exitAtOnce before calling.
  void Start() {
    thread = CreateThread(nullptr, 0, &Run, this, 0, &id);
    WaitForSingleObject(ready, 10000);
  }
  // Does nothing without a thread handle, so an explicit Stop and the one in the destructor can
  // both run. The posted WM_QUIT makes GetMessageW return 0, and the thread then destroys its own
  // window, which another thread could not do.
  void Stop() {
    if (!thread) return;
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    thread = nullptr;
  }
  ~WindowThread() {
    // The thread must be finished before its event handle is closed and the recorder goes away.
    Stop();
    CloseHandle(ready);
  }
};

FID_TEST(windows, PostedMessagesArriveInOrderAndThreadMessagesHaveNoWindow) {
  Seen seen;
  HWND h = MakeWindow(&seen);
  FID_REQUIRE(h != nullptr);
  // The messages alternate between WM_APP + 1 and WM_APP, so order is judged by wParam alone.
  // sendBackTo is null here, so WM_APP + 1 makes no nested send.
  for (WPARAM i = 1; i <= 5; ++i) FID_CHECK(PostMessageW(h, WM_APP + (i % 2), i, 0));
  FID_CHECK(PostThreadMessageW(GetCurrentThreadId(), WM_APP + 7, 70, 0));
  MSG m;
  std::vector<WPARAM> threadMessages;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    // A thread message has no window for DispatchMessageW to deliver it to, so it has to be picked
    // up in the loop itself.
    if (m.hwnd == nullptr && m.message == WM_APP + 7) threadMessages.push_back(m.wParam);
    DispatchMessageW(&m);
  }
  const std::vector<WPARAM> order = {1, 2, 3, 4, 5};
  FID_CHECK(seen.appParams == order);
  FID_EQ(threadMessages.size(), 1u);
  // A filter takes the first matching message and leaves the rest in order.
  PostMessageW(h, WM_APP + 1, 1, 0);
  PostMessageW(h, WM_APP + 2, 2, 0);
  PostMessageW(h, WM_APP + 1, 3, 0);
  // With 1, 2, 3 queued, the filter lifts out 2; the unfiltered calls then give 1 and 3. These
  // messages are not dispatched, so the recorder stays as it was.
  FID_CHECK(PeekMessageW(&m, nullptr, WM_APP + 2, WM_APP + 2, PM_REMOVE));
  FID_EQ(m.wParam, 2u);
  FID_CHECK(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  FID_EQ(m.wParam, 1u);
  FID_CHECK(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  FID_EQ(m.wParam, 3u);
  DestroyWindow(h);
}

FID_TEST(windows, ADestroyedWindowRefusesMessages) {
  Seen seen;
  HWND h = MakeWindow(&seen);
  FID_REQUIRE(h != nullptr);
  FID_CHECK(DestroyWindow(h));
  FID_CHECK(seen.destroyed);
  FID_CHECK(!IsWindow(h));
  SetLastError(0);
  FID_CHECK(!PostMessageW(h, WM_APP, 0, 0));
  FID_ERROR(ERROR_INVALID_WINDOW_HANDLE);
  // A live window would answer 8, twice the 4 sent; the 0 shows that the procedure did not run.
  FID_EQ(SendMessageW(h, WM_APP + 3, 4, 0), 0);
  FID_CHECK(!DestroyWindow(h));
  // Wine answers ERROR_ACCESS_DENIED here: it asks whether the window is the
  // caller's before whether it exists, where Windows checks the handle first.
  if (!fid::UnderWine()) FID_ERROR(ERROR_INVALID_WINDOW_HANDLE);
  FID_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 0);
  FID_ERROR(ERROR_INVALID_WINDOW_HANDLE);
}

FID_TEST(windows, SendsAcrossThreadsRunOnTheOwnerAndServeSendsBack) {
  WindowThread b;
  b.Start();
  FID_REQUIRE(b.hwnd != nullptr);
  Seen seen;
  HWND a = MakeWindow(&seen);
  // 21 comes back doubled. The send returns only after B's thread has handled it, so b.seen can be
  // read without a lock.
  FID_EQ(SendMessageW(b.hwnd, WM_APP + 3, 21, 0), 42);
  FID_EQ(b.seen.threadOfLastApp, b.id);
  // B sends back to A while A waits in its own send.
  b.seen.sendBackTo = a;
  // This thread, blocked in its own send, still runs A's procedure for the nested WM_APP + 2. That
  // answers 5, B adds one, and 6 comes back. If a waiting sender did not serve incoming sends, the
  // two threads would deadlock.
  FID_EQ(SendMessageW(b.hwnd, WM_APP + 1, 0, 0), 6);
  FID_EQ(b.seen.sentBack, 5);
  FID_EQ(seen.threadOfLastApp, GetCurrentThreadId());
  b.Stop();
  // Its thread ended and took the window with it.
  FID_CHECK(!IsWindow(b.hwnd));
  // The window is gone, so the send gives 0 instead of the 2 a live one would answer.
  FID_EQ(SendMessageW(b.hwnd, WM_APP + 3, 1, 0), 0);
  DestroyWindow(a);
}

struct Sender {
  HWND target;
  // Starts at a value the reply cannot be, so a send that never finished is not mistaken for the
  // expected 16.
  LRESULT result = -1;
  static DWORD WINAPI Run(LPVOID p) {
    auto* self = static_cast<Sender*>(p);
    self->result = SendMessageW(self->target, WM_APP + 3, 8, 0);
    return 0;
  }
};

FID_TEST(windows, SentMessagesAreHandledWhileTheOwnerWaitsForMessages) {
  Seen seen;
  HWND a = MakeWindow(&seen);
  // Clears what creating the window queued, so that the wait below is for the other thread's send.
  Pump();
  Sender sender{a};
  HANDLE t = CreateThread(nullptr, 0, &Sender::Run, &sender, 0, nullptr);
  // The wait wakes for the sent message without dispatching it itself.
  FID_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_SENDMESSAGE), WAIT_OBJECT_0);
  MSG m;
  // Bounds the loop, so a send that is never served ends as a failed check and not as a hang.
  const ULONGLONG deadline = GetTickCount64() + 10000;
  bool peekedApp = false;
  while (WaitForSingleObject(t, 0) == WAIT_TIMEOUT && GetTickCount64() < deadline) {
    // PeekMessage calls the procedure for sent messages and never returns them.
    if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE) && m.message == WM_APP + 3) peekedApp = true;
    // Wakes when the sender thread ends or input arrives; the 100 ms limit makes the loop look at
    // its deadline again.
    MsgWaitForMultipleObjects(1, &t, FALSE, 100, QS_ALLINPUT);
  }
  FID_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  FID_CHECK(!peekedApp);
  FID_EQ(sender.result, 16);
  FID_EQ(seen.threadOfLastApp, GetCurrentThreadId());
  CloseHandle(t);
  DestroyWindow(a);
}

FID_TEST(windows, AThreadsWindowsAreDestroyedWhenItEnds) {
  WindowThread b;
  b.exitAtOnce = true;
  b.Start();
  FID_REQUIRE(b.hwnd != nullptr);
  // The ready event is set before the thread ends, so only the wait on the thread itself proves
  // that its windows have been cleaned up.
  FID_EQ(WaitForSingleObject(b.thread, 10000), WAIT_OBJECT_0);
  FID_CHECK(!IsWindow(b.hwnd));
  SetLastError(0);
  FID_CHECK(!PostMessageW(b.hwnd, WM_APP, 0, 0));
  FID_ERROR(ERROR_INVALID_WINDOW_HANDLE);
  CloseHandle(b.thread);
  // Cleared so that the destructor's Stop returns early, without posting to the ended thread or
  // closing the handle twice.
  b.thread = nullptr;
}

FID_TEST(windows, PropertiesBelongToOneWindow) {
  Seen s1, s2;
  HWND a = MakeWindow(&s1), b = MakeWindow(&s2);
  // Only the addresses matter: they are two distinct values to store as properties.
  int x = 0, y = 0;
  FID_CHECK(SetPropW(a, W("QelProp"), &x));
  FID_CHECK(SetPropW(b, W("QelProp"), &y));
  FID_EQ(GetPropW(a, W("qelprop")), static_cast<HANDLE>(&x));  // names compare without case
  FID_EQ(GetPropW(b, W("QelProp")), static_cast<HANDLE>(&y));
  FID_EQ(GetPropW(a, W("Other")), static_cast<HANDLE>(nullptr));
  FID_EQ(RemovePropW(a, W("QelProp")), static_cast<HANDLE>(&x));
  FID_EQ(GetPropW(a, W("QelProp")), static_cast<HANDLE>(nullptr));
  // A second removal finds nothing and gives null, the same answer as for a name that was never
  // set.
  FID_EQ(RemovePropW(a, W("QelProp")), static_cast<HANDLE>(nullptr));
  DestroyWindow(b);
  FID_EQ(GetPropW(b, W("QelProp")), static_cast<HANDLE>(nullptr));
  DestroyWindow(a);
}

// Subclass forwards every message through this, so it has to be set before a message reaches the
// subclassed window.
WNDPROC g_previous = nullptr;
std::vector<int> g_calls;
// Adds one to the wParam of WM_APP + 3 before forwarding, so the reply tells whether this
// procedure ran: 4 gives 10 through it and 8 without it. Other messages pass unchanged.
LRESULT CALLBACK Subclass(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_APP + 3) {
    g_calls.push_back(1);
    return CallWindowProcW(g_previous, h, msg, w + 1, l);
  }
  return CallWindowProcW(g_previous, h, msg, w, l);
}

FID_TEST(windows, WindowSlotsAndSubclassingReturnThePreviousValue) {
  Seen seen;
  HWND h = MakeWindow(&seen);
  FID_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&seen));
  FID_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&seen)), reinterpret_cast<LONG_PTR>(&seen));
  FID_EQ(GetWindowLongPtrW(h, GWLP_HINSTANCE), reinterpret_cast<LONG_PTR>(GetModuleHandleW(nullptr)));
  FID_CHECK(GetWindowLongPtrW(h, GWL_STYLE) & WS_CAPTION);

  g_calls.clear();
  // The same thread installs the procedure and stores the old one with no message handled in
  // between, so Subclass never sees a null g_previous.
  g_previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Subclass)));
  FID_EQ(g_previous, static_cast<WNDPROC>(&RecordingProc));
  FID_EQ(GetWindowLongPtrW(h, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&Subclass));
  FID_EQ(SendMessageW(h, WM_APP + 3, 4, 0), 10);  // (4 + 1) * 2
  FID_EQ(g_calls.size(), 1u);
  // Restoring the old procedure takes Subclass out of the chain, so the count below stays at 1.
  SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_previous));
  FID_EQ(SendMessageW(h, WM_APP + 3, 4, 0), 8);
  FID_EQ(g_calls.size(), 1u);
  DestroyWindow(h);
}

// Lists the top-level windows from the top of the z-order down, so a smaller index means nearer
// the top. Windows of other programs are in the list too, so tests compare relative positions and
// not exact indexes.
std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> all;
  EnumWindows(
      [](HWND h, LPARAM l) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        // Returning FALSE would stop the enumeration at the first window.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

// Gives -1 for a missing window. That is smaller than any real index, so a bare "less than" could
// pass for a window that isn't listed; the tests check for >= 0 first.
int IndexOf(const std::vector<HWND>& list, HWND h) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == h) return static_cast<int>(i);
  return -1;
}

FID_TEST(windows, AnOwnedWindowStaysAboveItsOwner) {
  Seen s1, s2, s3;
  HWND owner = MakeWindow(&s1);
  // A popup is not a child, so the window passed as parent becomes its owner. That is why
  // GA_PARENT below gives the desktop.
  HWND owned = MakeWindow(&s2, owner, WS_POPUP | WS_CAPTION);
  HWND other = MakeWindow(&s3);
  FID_EQ(GetWindow(owned, GW_OWNER), owner);
  FID_EQ(GetParent(owned), owner);  // a popup's parent is its owner
  FID_EQ(GetAncestor(owned, GA_PARENT), GetDesktopWindow());
  for (HWND h : {owner, owned, other}) ShowWindow(h, SW_SHOWNOACTIVATE);
  // Raising the owner brings its owned window along: the order becomes owned, owner, and other
  // below both.
  FID_CHECK(SetWindowPos(owner, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  std::vector<HWND> z = TopLevelWindows();
  FID_CHECK(IndexOf(z, owned) >= 0 && IndexOf(z, owned) < IndexOf(z, owner));
  FID_CHECK(IndexOf(z, owner) < IndexOf(z, other));
  // Even when the owner is asked to go above it.
  FID_CHECK(SetWindowPos(owner, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  z = TopLevelWindows();
  FID_CHECK(IndexOf(z, owned) < IndexOf(z, owner));
  // Destroying the owner destroys what it owns.
  FID_CHECK(DestroyWindow(owner));
  FID_CHECK(!IsWindow(owned));
  FID_CHECK(s2.destroyed);
  // Only this window is left to destroy, as owned went together with its owner.
  DestroyWindow(other);
}

FID_TEST(windows, MessageOnlyWindowsAreLeftOutOfEnumWindows) {
  Seen s1, s2;
  // HWND_MESSAGE as the parent makes a window that exists only for messages: it is neither shown
  // nor enumerated.
  HWND messageOnly = MakeWindow(&s1, HWND_MESSAGE, 0);
  HWND normal = MakeWindow(&s2);
  FID_REQUIRE(messageOnly != nullptr);
  const std::vector<HWND> z = TopLevelWindows();
  FID_EQ(IndexOf(z, messageOnly), -1);
  FID_CHECK(IndexOf(z, normal) >= 0);
  FID_EQ(SendMessageW(messageOnly, WM_APP + 3, 3, 0), 6);  // it still takes messages
  FID_CHECK(PostMessageW(messageOnly, WM_APP, 9, 0));
  Pump();
  // The recorder holds 3 from the send and then 9 from the post, so the last entry proves that the
  // posted message arrived.
  FID_EQ(s1.appParams.back(), 9u);
  DestroyWindow(messageOnly);
  DestroyWindow(normal);
}


// The order of destruction messages, across windows.
std::vector<std::pair<HWND, UINT>> g_destruction;
// Keeps the window with each message, since the order across several windows is what gets
// compared.
LRESULT CALLBACK DestructionProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_DESTROY || msg == WM_NCDESTROY) g_destruction.push_back({h, msg});
  return DefWindowProcW(h, msg, w, l);
}

FID_TEST(windows, DestroyingAWindowTakesOwnedWindowsFirstAndChildrenAfterIt) {
  RegisterWindowClass(W("QelFidelityDestruction"), &DestructionProc);
  // With the same first argument, WS_CHILD makes a child of top and WS_POPUP a window owned by it.
  // The two relations differ in when the window is destroyed.
  auto make = [](HWND parent, DWORD style) {
    return CreateWindowExW(0, W("QelFidelityDestruction"), W(""), style, 0, 0, 50, 50, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  };
  HWND top = make(nullptr, WS_OVERLAPPEDWINDOW);
  HWND child = make(top, WS_CHILD);
  HWND owned = make(top, WS_POPUP);
  FID_REQUIRE(top && child && owned);
  FID_EQ(GetParent(child), top);
  FID_EQ(GetAncestor(child, GA_PARENT), top);
  FID_EQ(GetWindow(child, GW_OWNER), static_cast<HWND>(nullptr));
  g_destruction.clear();
  FID_CHECK(DestroyWindow(top));
  // Owned windows go first; then WM_DESTROY runs parent first and
  // WM_NCDESTROY children first.
  const std::vector<std::pair<HWND, UINT>> want = {{owned, WM_DESTROY}, {owned, WM_NCDESTROY},
                                                   {top, WM_DESTROY},   {child, WM_DESTROY},
                                                   {child, WM_NCDESTROY}, {top, WM_NCDESTROY}};
  // On a mismatch the order actually seen is printed, as a failed vector comparison alone would
  // not show it.
  if (!FID_CHECK_RESULT(g_destruction == want)) {
    for (auto& e : g_destruction)
      std::printf("    %s %s\n", e.first == top ? "top" : e.first == child ? "child" : "owned",
                  e.second == WM_DESTROY ? "WM_DESTROY" : "WM_NCDESTROY");
  }
  for (HWND h : {top, child, owned}) FID_CHECK(!IsWindow(h));
  // A class can be unregistered only when no window of it is left, so this comes after the
  // destruction.
  UnregisterClassW(W("QelFidelityDestruction"), GetModuleHandleW(nullptr));
}

FID_TEST(windows, QuitComesAfterThePostedMessagesWithItsCode) {
  Seen seen;
  HWND h = MakeWindow(&seen);
  // Posted first but retrieved last: this sets a quit state on the thread, and WM_QUIT is produced
  // only when no posted messages remain.
  PostQuitMessage(3);
  PostMessageW(h, WM_APP, 1, 0);
  MSG m;
  FID_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
  FID_EQ(m.message, static_cast<UINT>(WM_APP));
  // GetMessageW returns 0 for WM_QUIT, which is what ends an ordinary message loop. The exit code
  // travels in wParam.
  FID_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
  FID_EQ(m.message, static_cast<UINT>(WM_QUIT));
  FID_EQ(m.wParam, 3u);
  FID_CHECK(!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));  // the quit was taken once
  DestroyWindow(h);
}

struct CrossThreadProbe {
  HWND target;
  // The result fields start at values the test would reject, so a thread that never ran cannot
  // pass.
  BOOL destroyed = TRUE;
  DWORD error = 0;
  LONG_PTR previous = -1;
  static DWORD WINAPI Run(LPVOID p) {
    auto* self = static_cast<CrossThreadProbe*>(p);
    // Reads the slot by swapping in 0 and puts the old value straight back. The owner is blocked
    // waiting for this thread, so its procedure doesn't run on the cleared slot in between.
    self->previous = SetWindowLongPtrW(self->target, GWLP_USERDATA, 0);
    SetWindowLongPtrW(self->target, GWLP_USERDATA, self->previous);
    self->destroyed = DestroyWindow(self->target);
    // Read right after DestroyWindow, before another call on this thread can replace the code.
    self->error = GetLastError();
    return 0;
  }
};

FID_TEST(windows, OnlyTheOwningThreadDestroysAWindow) {
  Seen seen;
  HWND h = MakeWindow(&seen);
  DWORD pid = 0;
  FID_EQ(GetWindowThreadProcessId(h, &pid), GetCurrentThreadId());
  FID_EQ(pid, GetCurrentProcessId());
  CrossThreadProbe probe{h};
  HANDLE t = CreateThread(nullptr, 0, &CrossThreadProbe::Run, &probe, 0, nullptr);
  FID_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  CloseHandle(t);
  FID_EQ(probe.previous, reinterpret_cast<LONG_PTR>(&seen));  // slots are open to every thread
  FID_CHECK(!probe.destroyed);
  FID_EQ(probe.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  FID_CHECK(IsWindow(h));
  DestroyWindow(h);
}

// Changes the proposed size in place, since lParam points at the structure the window manager goes
// on to use. When SWP_NOSIZE is set the width is not applied, so it is left alone.
LRESULT CALLBACK ClampingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_WINDOWPOSCHANGING) {
    auto* pos = reinterpret_cast<WINDOWPOS*>(l);
    if (!(pos->flags & SWP_NOSIZE)) pos->cx = 123;
    return 0;
  }
  return DefWindowProcW(h, msg, w, l);
}

FID_TEST(windows, WindowPosChangingMayChangeTheNewPlace) {
  RegisterWindowClass(W("QelFidelityClamp"), &ClampingProc);
  HWND h = CreateWindowExW(0, W("QelFidelityClamp"), W(""), WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  FID_REQUIRE(h != nullptr);
  // Asks for 300 by 200. The procedure cuts the width to 123, while the position and the height of
  // 200 go through unchanged.
  FID_CHECK(SetWindowPos(h, nullptr, 10, 20, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE));
  RECT r{};
  FID_CHECK(GetWindowRect(h, &r));
  FID_EQ(r.left, 10);
  FID_EQ(r.top, 20);
  FID_EQ(r.right - r.left, 123);
  FID_EQ(r.bottom - r.top, 200);
  DestroyWindow(h);
  UnregisterClassW(W("QelFidelityClamp"), GetModuleHandleW(nullptr));
}

FID_TEST(windows, NewWindowsStartOnTopAndTopmostOnesStayAbove) {
  Seen s1, s2, s3;
  RegisterOnce();
  // Made before the other two, so its place above them comes from WS_EX_TOPMOST and not from being
  // the newest.
  HWND topmost = CreateWindowExW(WS_EX_TOPMOST, kClass, W("topmost"), WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), &s1);
  HWND first = MakeWindow(&s2);
  HWND second = MakeWindow(&s3);
  std::vector<HWND> z = TopLevelWindows();
  FID_CHECK(IndexOf(z, second) >= 0 && IndexOf(z, second) < IndexOf(z, first));
  FID_CHECK(IndexOf(z, topmost) >= 0 && IndexOf(z, topmost) < IndexOf(z, second));
  // HWND_TOP raises a window only within its own group: first passes second but stays below the
  // topmost window.
  FID_CHECK(SetWindowPos(first, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  z = TopLevelWindows();
  FID_CHECK(IndexOf(z, first) < IndexOf(z, second));
  FID_CHECK(IndexOf(z, topmost) < IndexOf(z, first));
  FID_CHECK(GetWindowLongPtrW(topmost, GWL_EXSTYLE) & WS_EX_TOPMOST);
  for (HWND h : {topmost, first, second}) DestroyWindow(h);
}

// A thread that owns a window but leaves its queue unserved until the release event is set, so
// that sends to it have to wait.
struct Hung {
  HWND hwnd = nullptr;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Seen seen;
  static DWORD WINAPI Run(LPVOID p) {
    auto* self = static_cast<Hung*>(p);
    self->hwnd = MakeWindow(&self->seen);
    SetEvent(self->ready);
    // The limit lets the thread finish even if the test never sets the event. Sends with shorter
    // timeouts must expire well before it.
    WaitForSingleObject(self->release, 10000);  // not serving its queue meanwhile
    // PeekMessageW also runs the sends that piled up, so they reach the recorder before the window
    // is destroyed.
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    DestroyWindow(self->hwnd);
    return 0;
  }
};

FID_TEST(windows, ClassesRegisterOnceAndUnknownClassesMakeNoWindow) {
  // Makes sure the class exists whatever tests ran before, so that the direct registration below
  // is really a second one.
  RegisterOnce();
  SetLastError(0);
  FID_EQ(RegisterWindowClass(kClass, &RecordingProc), 0);
  FID_ERROR(ERROR_CLASS_ALREADY_EXISTS);
  FID_EQ(CreateWindowExW(0, W("QelNoSuchClass"), W(""), WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr),
         static_cast<HWND>(nullptr));
  // Windows answers ERROR_CANNOT_FIND_WND_CLASS; Wine gives ERROR_CLASS_DOES_NOT_EXIST.
  if (!fid::UnderWine()) FID_ERROR(1407);
  Seen seen;
  HWND h = MakeWindow(&seen);
  WCHAR name[64];
  // The count leaves out the terminator: "QelFidelityWindow" has 17 characters.
  FID_EQ(GetClassNameW(h, name, 64), 17);
  FID_EQ(FidString(name), FidString(kClass));
  FID_CHECK(SetWindowTextW(h, W("title")));
  FID_EQ(GetWindowTextW(h, name, 64), 5);
  FID_EQ(GetWindowTextLengthW(h), 5);
  DestroyWindow(h);
}

FID_TEST(windows, SendTimeoutsAndNotificationsToABusyThread) {
  Hung hung;
  HANDLE t = CreateThread(nullptr, 0, &Hung::Run, &hung, 0, nullptr);
  WaitForSingleObject(hung.ready, 10000);
  DWORD_PTR result = 99;
  SetLastError(0);
  // The owner is still waiting on release, so the 50 ms run out and the call returns 0.
  // SMTO_NORMAL lets this thread serve incoming sends while it waits.
  FID_EQ(SendMessageTimeoutW(hung.hwnd, WM_APP + 3, 2, 0, SMTO_NORMAL, 50, &result), 0);
  FID_ERROR(ERROR_TIMEOUT);
  FID_CHECK(SendNotifyMessageW(hung.hwnd, WM_APP + 5, 5, 0));  // returns without waiting
  // The thread must be let go before the wait on it, and it handles the waiting messages before it
  // ends.
  SetEvent(hung.release);
  FID_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  CloseHandle(t);
  // The timed-out message was still delivered, and the notification too.
  bool sawNotify = false;
  // The recorder is read after the wait on its thread, so no lock is needed.
  for (UINT m : hung.seen.messages) sawNotify = sawNotify || m == WM_APP + 5;
  FID_CHECK(sawNotify);
  CloseHandle(hung.ready);
  CloseHandle(hung.release);
}

std::vector<std::pair<HWND, WPARAM>> g_activations;
std::vector<std::pair<HWND, UINT>> g_focus;
LRESULT CALLBACK ActivationProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // The low word holds the activation state; the high word tells whether the window is minimized
  // and is left out of the comparison.
  if (msg == WM_ACTIVATE) g_activations.push_back({h, LOWORD(w)});
  if (msg == WM_SETFOCUS || msg == WM_KILLFOCUS) g_focus.push_back({h, msg});
  return DefWindowProcW(h, msg, w, l);
}

FID_TEST(windows, ActivationAndFocusTellBothWindows) {
  RegisterWindowClass(W("QelFidelityActivation"), &ActivationProc);
  auto make = [] {
    HWND h = CreateWindowExW(0, W("QelFidelityActivation"), W(""), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100,
                             nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    return h;
  };
  HWND a = make(), b = make();
  FID_REQUIRE(a && b);
  // Creating b last may have made it the active window, so a is activated first to give a known
  // start.
  SetActiveWindow(a);
  FID_EQ(GetActiveWindow(), a);
  // Drops what creation and the first activation recorded, leaving only the switch from a to b.
  g_activations.clear();
  g_focus.clear();
  FID_EQ(SetActiveWindow(b), a);  // the previous active window
  FID_EQ(GetActiveWindow(), b);
  // The window losing activation is told before the one gaining it, and the focus messages below
  // follow the same order.
  const std::vector<std::pair<HWND, WPARAM>> want = {{a, WA_INACTIVE}, {b, WA_ACTIVE}};
  FID_CHECK(g_activations == want);
  // Activation gives the window the focus (default processing).
  FID_EQ(GetFocus(), b);
  const std::vector<std::pair<HWND, UINT>> focus = {{a, WM_KILLFOCUS}, {b, WM_SETFOCUS}};
  if (!FID_CHECK_RESULT(g_focus == focus))
    for (auto& e : g_focus)
      std::printf("    %s %s\n", e.first == a ? "a" : "b", e.second == WM_SETFOCUS ? "WM_SETFOCUS" : "WM_KILLFOCUS");
  DestroyWindow(b);
  DestroyWindow(a);
  UnregisterClassW(W("QelFidelityActivation"), GetModuleHandleW(nullptr));
}

// A shown window of its own class that has the keyboard focus, its start-up
// messages handled.
HWND MakeKeyboardWindow(const WCHAR* cls, WNDPROC proc) {
  RegisterWindowClass(cls, proc);
  HWND h = CreateWindowExW(0, cls, W(""), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  if (!h) return nullptr;
  // Injected keys go to the foreground window's thread and there to the focus window, so all three
  // states are asked for.
  SetForegroundWindow(h);
  SetActiveWindow(h);
  SetFocus(h);
  Pump();
  // Null tells the caller that the focus could not be had; without it the key tests would record
  // nothing.
  return GetFocus() == h ? h : nullptr;
}

std::vector<std::pair<UINT, WPARAM>> g_keys;
LRESULT CALLBACK KeyProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP) g_keys.push_back({msg, w});
  // Default processing turns Alt+F4 into a close request, which would destroy the window in the
  // middle of the test.
  if (msg == WM_SYSKEYDOWN && w == VK_F4) return 0;  // no closing here
  return DefWindowProcW(h, msg, w, l);
}

FID_TEST(windows, SendInputKeysReachTheFocusWindowAsKeyMessages) {
  HWND h = MakeKeyboardWindow(W("QelFidelityKeys"), &KeyProc);
  FID_REQUIRE(h != nullptr);
  g_keys.clear();
  INPUT in[4] = {};
  // Sets the type of all four entries, although the first call sends only two of them.
  for (auto& i : in) i.type = INPUT_KEYBOARD;
  in[0].ki.wVk = VK_ESCAPE;
  in[1].ki.wVk = VK_ESCAPE;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  FID_EQ(SendInput(2, in, sizeof(INPUT)), 2u);
  // SendInput only queues the keys; the procedure sees them when this thread takes them from its
  // queue.
  Pump();
  const std::vector<std::pair<UINT, WPARAM>> plain = {{WM_KEYDOWN, VK_ESCAPE}, {WM_KEYUP, VK_ESCAPE}};
  FID_CHECK(g_keys == plain);
  // With Alt held the keys become system keys.
  g_keys.clear();
  // The members are virtual key, scan code, flags, time and extra information; a zero flags value
  // means key down.
  in[0].ki = {VK_MENU, 0, 0, 0, 0};
  in[1].ki = {VK_F4, 0, 0, 0, 0};
  in[2].ki = {VK_F4, 0, KEYEVENTF_KEYUP, 0, 0};
  in[3].ki = {VK_MENU, 0, KEYEVENTF_KEYUP, 0, 0};
  FID_EQ(SendInput(4, in, sizeof(INPUT)), 4u);
  Pump();
  // F4 is pressed while Alt is down, so Alt's own release is expected as a plain WM_KEYUP and not
  // as WM_SYSKEYUP.
  const std::vector<std::pair<UINT, WPARAM>> alt = {
      {WM_SYSKEYDOWN, VK_MENU}, {WM_SYSKEYDOWN, VK_F4}, {WM_SYSKEYUP, VK_F4}, {WM_KEYUP, VK_MENU}};
  if (!FID_CHECK_RESULT(g_keys == alt))
    for (auto& k : g_keys) std::printf("    message %#x key %#x\n", k.first, static_cast<unsigned>(k.second));
  DestroyWindow(h);
  UnregisterClassW(W("QelFidelityKeys"), GetModuleHandleW(nullptr));
}

// Each key message with the key state the thread saw when it handled it.
struct KeySeen {
  UINT msg;
  WPARAM w;
  bool ctrl;       // GetKeyState: as of this message
  bool ctrlNow;    // GetAsyncKeyState: the keyboard itself
};
std::vector<KeySeen> g_chord;
LRESULT CALLBACK ChordProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // Both functions return a signed short whose top bit means "down", so a negative value is a held
  // key.
  if (msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_CHAR)
    g_chord.push_back({msg, w, GetKeyState(VK_CONTROL) < 0, GetAsyncKeyState(VK_CONTROL) < 0});
  return DefWindowProcW(h, msg, w, l);
}

FID_TEST(windows, KeyStateFollowsTheMessagesTheThreadRetrieved) {
  HWND h = MakeKeyboardWindow(W("QelFidelityChord"), &ChordProc);
  FID_REQUIRE(h != nullptr);
  g_chord.clear();
  // The whole chord is in the queue before the first key is handled.
  INPUT in[4] = {};
  for (auto& i : in) i.type = INPUT_KEYBOARD;
  in[0].ki = {VK_CONTROL, 0, 0, 0, 0};
  in[1].ki = {'A', 0, 0, 0, 0};
  in[2].ki = {'A', 0, KEYEVENTF_KEYUP, 0, 0};
  in[3].ki = {VK_CONTROL, 0, KEYEVENTF_KEYUP, 0, 0};
  FID_EQ(SendInput(4, in, sizeof(INPUT)), 4u);
  // The keyboard has already gone through the whole chord, although none of its messages has been
  // handled yet.
  FID_CHECK(GetAsyncKeyState(VK_CONTROL) >= 0);  // released already
  // Pump translates each message before dispatching it, and that is where the WM_CHAR between the
  // two A messages comes from.
  Pump();
  // Ctrl counts as held up to its own key-up, and Ctrl+A translates to a
  // control character that comes before the next key.
  struct Want {
    const char* name;
    UINT msg;
    WPARAM w;
    bool ctrl;
  };
  // The character for Ctrl+A is 1: 'A' is 0x41, and the control character lies 0x40 below it.
  const Want want[] = {{"ctrl down", WM_KEYDOWN, VK_CONTROL, true},
                       {"a down", WM_KEYDOWN, 'A', true},
                       {"ctrl+a char", WM_CHAR, 1, true},
                       {"a up", WM_KEYUP, 'A', true},
                       {"ctrl up", WM_KEYUP, VK_CONTROL, false}};
  FID_EQ(g_chord.size(), sizeof want / sizeof want[0]);
  // Stops at the shorter of the two lists, so a wrong count fails the check above without reading
  // past either end.
  for (size_t i = 0; i < g_chord.size() && i < sizeof want / sizeof want[0]; ++i) {
    const KeySeen& k = g_chord[i];
    // ctrlNow has to be false in every entry, even where ctrl is true: the async state follows the
    // keyboard, the other one the messages retrieved so far.
    if (!FID_CHECK_RESULT(k.msg == want[i].msg && k.w == want[i].w && k.ctrl == want[i].ctrl && !k.ctrlNow))
      std::printf("    %s: message %#x key %#x ctrl %d async ctrl %d\n", want[i].name, k.msg,
                  static_cast<unsigned>(k.w), k.ctrl, k.ctrlNow);
  }
  FID_CHECK(GetKeyState(VK_CONTROL) >= 0);
  DestroyWindow(h);
  UnregisterClassW(W("QelFidelityChord"), GetModuleHandleW(nullptr));
}

FID_TEST(windows, HitTestingFollowsTheFrame) {
  Seen seen;
  HWND h = MakeWindow(&seen);
  FID_REQUIRE(SetWindowPos(h, nullptr, 100, 100, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE));
  RECT wr{}, cr{};
  GetWindowRect(h, &wr);
  GetClientRect(h, &cr);
  POINT origin{0, 0};
  ClientToScreen(h, &origin);
  FID_CHECK(origin.y > wr.top);  // the caption sits above the client area
  // Packs screen coordinates as WM_NCHITTEST expects them, x in the low word and y in the high
  // word.
  auto hit = [h](int x, int y) {
    return static_cast<int>(SendMessageW(h, WM_NCHITTEST, 0, static_cast<LPARAM>(MAKELONG(x, y))));
  };
  // The client rectangle starts at 0,0, so half its right and bottom edges, moved by origin, is
  // the middle of the client area on screen.
  FID_EQ(hit(origin.x + cr.right / 2, origin.y + cr.bottom / 2), HTCLIENT);
  FID_EQ(hit(origin.x + cr.right / 2, origin.y - 4), HTCAPTION);
  // A rectangle's right and bottom edges lie just outside it, so one less in each direction is the
  // last pixel of the frame's corner.
  FID_EQ(hit(wr.right - 1, wr.bottom - 1), HTBOTTOMRIGHT);
  FID_EQ(hit(wr.right + 50, wr.bottom + 50), HTNOWHERE);
  DestroyWindow(h);
}

FID_TEST(windows, MsgWaitWakesOnlyForInputNotYetSeen) {
  Seen seen;
  HWND h = MakeWindow(&seen);
  // Empties the queue first, so that the message posted next is the only new input.
  Pump();
  PostMessageW(h, WM_APP, 1, 0);
  // With no handles to wait on, WAIT_OBJECT_0 stands for input. The zero timeout makes this a mere
  // look at the queue state.
  FID_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);  // new input
  MSG m;
  FID_CHECK(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));  // seen now, but left in the queue
  // A loop that looked without taking would wait here on Windows.
  FID_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
  // High word: what the queue holds; low word: what is new since the last look.
  const DWORD status = GetQueueStatus(QS_POSTMESSAGE);
  FID_EQ(HIWORD(status), static_cast<DWORD>(QS_POSTMESSAGE));
  FID_EQ(LOWORD(status), 0u);
  Pump();
  // The message was still in the queue after the look and the timed-out wait, and it is handled
  // exactly once.
  FID_EQ(seen.appParams.size(), 1u);
  DestroyWindow(h);
}
}  // namespace

#else
// Stands in for the whole group when neither macro enables it, and throws fid::Skipped with the
// reason instead of checking anything.
FID_TEST(windows, NotYetInTheStandIn) { throw fid::Skipped{"the window-manager stand-in is not built yet"}; }
#endif
