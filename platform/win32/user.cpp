// The virtual desktop: windows, classes, z-order, activation and the
// per-thread message queues, modelled on the Win32 window manager inside one
// process. Nothing is drawn.
//
// Locking: desktop state (windows, classes, z-order, activation) is guarded
// by Desk().m; message queues are guarded by KernelMutex() so that waits can
// use the kernel wait with an extra wake condition. Desk().m may be held when
// taking KernelMutex(), never the other way round. No lock is held while a
// window procedure runs.
#include "platform/win32/user.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/gdi.h"
#include "platform/win32/kernel_object.h"
#include "platform/win32/testsupport_user.h"
#include "platform/win32/text.h"

#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_TLW_WITH_WSCHILD
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif
#ifndef ERROR_WINDOW_NOT_DIALOG
#define ERROR_WINDOW_NOT_DIALOG 1420L
#endif

namespace qel_platform {
// DestroyWindow calls this last, when the handle has left the desktop map and no lock is held.
void EraseWindowGdiState(HWND h);  // gdi.cpp
}

namespace {

using namespace qel_platform;

// GetSystemMetrics reports this width as two parts of 4 each. The parts and this sum have to be
// changed together.
constexpr int kFrame = 8;     // sizing frame: SM_CXSIZEFRAME + SM_CXPADDEDBORDER
constexpr int kCaption = 23;  // SM_CYCAPTION
// Added to the low 16 bits of a foreign thread id: the first such thread, 0x7F000001, gets process
// id 0x7F000001.
constexpr DWORD kForeignPidBase = 0x7F000000;

// Folds ASCII letters only and serves as the key for class, property and registered message names.
// Names that differ in the case of an accented letter therefore stay distinct.
std::u16string Lower(const std::u16string& s) {
  std::u16string r = s;
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return r;
}

// Null becomes an empty string, so callers can hand over optional text pointers as they are.
std::u16string FromW(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// A window class. The registry and each window made from the class share the record, so a window
// can read its class without a lookup by name.
struct ClassRec {
  std::u16string name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  HINSTANCE inst = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH brush = nullptr;
  int wndExtra = 0;
  ATOM atom = 0;
  // Live windows of this class. CreateWindowExW raises it, DestroyWindow and ThreadEnded lower it,
  // and UnregisterClassW refuses while it is above zero.
  int windows = 0;
};

// One window. A handle is valid as long as its record is in Desktop::windows. Callers keep a
// shared_ptr of their own across message sends, so the record stays readable even when one of
// those messages destroys the window.
struct Wnd {
  HWND h = nullptr;
  DWORD tid = 0;
  DWORD pid = 0;
  // Marks a window that plays the part of another process. It has no procedure and no queue:
  // messages to it are dropped, and DestroyWindow and SetWindowLongPtrW refuse it.
  bool foreign = false;
  std::shared_ptr<ClassRec> cls;
  WNDPROC proc = nullptr;
  // Written under the desktop lock; atomic so that quick checks outside it
  // (visibility, frame, activation) read a whole value.
  std::atomic<DWORD> style{0};
  std::atomic<DWORD> exStyle{0};
  LONG_PTR userData = 0;
  LONG_PTR id = 0;
  HINSTANCE inst = nullptr;
  HWND parent = nullptr;  // child windows only
  HWND owner = nullptr;   // top-level windows only
  bool messageOnly = false;
  RECT rect{};    // parent-client coordinates (screen for top-level windows)
  RECT client{};  // relative to the window's top-left corner
  std::u16string title;
  std::map<std::u16string, HANDLE> props;
  // The class's extra bytes, kept as whole LONG_PTR slots. Callers address them by byte offset.
  std::vector<LONG_PTR> extra;
  // Set once, when DestroyWindow begins. It stops a second destruction from inside the messages
  // and keeps activation from passing to a dying owner.
  bool destroying = false;
  // Dialogs.
  bool isDialog = false;
  DLGPROC dlgProc = nullptr;
  // The answer a dialog procedure leaves through DWLP_MSGRESULT. DefDlgProcW clears it before each
  // call and returns it when the message was handled.
  LONG_PTR msgResult = 0;
  LONG_PTR dlgUser = 0;
  // Set by EndDialog and polled by the modal loop after the desktop lock has been released, hence
  // atomic.
  std::atomic<bool> ended{false};
  std::atomic<INT_PTR> endCode{0};
};

// The state of the whole desktop, guarded by m. `windows` owns the records, while `z` and `others`
// hold handles. A window is entered in one of those two lists when it is made, by whether it is
// top-level, and removed from both on destruction.
struct Desktop {
  std::mutex m;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Wnd>> windows;
  std::vector<HWND> z;       // top-level, not message-only; top first
  std::vector<HWND> others;  // children and message-only windows, creation order
  std::map<std::pair<std::u16string, HINSTANCE>, std::shared_ptr<ClassRec>> classes;
  // The next handle value. It grows by 0x10 per window and is not reused, so a stale handle finds
  // nothing instead of a newer window. It starts above the fixed desktop handle 0x10000 and
  // monitor handle 0x10001.
  std::uintptr_t next = 0x10010;
  // Atoms of registered classes count up from here, clear of the dialog class's fixed 32770.
  ATOM nextAtom = 0xC001;
  HWND active = nullptr;
  HWND focus = nullptr;
  HWND capture = nullptr;
  // Thread pairs joined by AttachThreadInput, stored in the order given. Lookups have to try both
  // orders.
  std::set<std::pair<DWORD, DWORD>> attached;
  int screenW = 1920;
  int screenH = 1080;
  UINT dpi = 96;
  // A log of injected events for LastInput, kept apart from the message queues. It grows until
  // ClearInput empties it.
  std::vector<qeltest::platform::InputEvent> input;
  std::set<int> keysDown;  // the physical (asynchronous) key and button state
  POINT cursor{0, 0};       // screen coordinates
  bool altCombined = false;  // another key went down while Alt was held
  std::vector<std::string> debug;
  std::map<std::u16string, UINT> registeredMessages;
  UINT nextMessage = 0xC000;
  DWORD nextForeignTid = 0x7F000001;
};

Desktop& Desk() {
  static auto* d = new Desktop();  // outlives every thread's end-of-thread clean-up
  return *d;
}

// One send between threads. Sender and receiver share it, so either may drop its reference first.
// The fields result, failed and done are written under KernelMutex().
struct SentMsg {
  HWND h;
  UINT msg;
  WPARAM w;
  LPARAM l;
  LRESULT result = 0;
  bool done = false;
  bool failed = false;
  bool notify = false;
};

// A key message from SendInput with the physical key state just after it.
struct InputMsg {
  MSG msg;
  std::set<int> keys;
};

// The messages of one thread, guarded by KernelMutex(). Retrieval serves `sent` first, then looks
// in `posted`, then `input`, then at the quit flag.
struct Queue {
  DWORD tid = 0;
  std::deque<MSG> posted;
  // Input comes after posted messages, so the character TranslateMessage
  // posts for a key arrives before the next key.
  std::deque<InputMsg> input;
  std::set<int> keys;  // key state as of the last input message retrieved
  std::deque<std::shared_ptr<SentMsg>> sent;
  // WM_QUIT is a flag and not a queued entry, so it comes out when no posted or input message
  // matches any more.
  bool quit = false;
  int quitCode = 0;
  // Cleared when the thread ends. By then the queue has left the map, but others may still hold a
  // pointer to it and must check this.
  bool alive = true;
  bool changed = false;  // new posted input since the last GetMessage / PeekMessage / GetQueueStatus
};

// Created once and not destroyed at exit, so a thread that ends late can still take its queue out.
std::unordered_map<DWORD, std::shared_ptr<Queue>>& Queues() {  // under KernelMutex()
  static auto* q = new std::unordered_map<DWORD, std::shared_ptr<Queue>>();
  return *q;
}

void ThreadEnded();

// What a thread needs to take part in messaging. The destructor cleans up unless EndThreadWindows
// did so earlier and reset `queue`, which makes the clean-up run once per queue.
struct ThreadState {
  std::shared_ptr<Queue> queue;
  // A depth and not a flag, because the handler of a sent message may send in turn and serve
  // further messages while it waits.
  int inSend = 0;
  ~ThreadState() {
    if (queue) ThreadEnded();
  }
};
thread_local ThreadState t_state;

// A CreateThread thread's windows go before its handle signals; other
// threads' windows go with their thread-local state.
void EndThreadWindows() {
  if (!t_state.queue) return;
  ThreadEnded();
  // ThreadEnded still reads this pointer, so the reset has to come after it.
  t_state.queue.reset();
}
// The comma expression registers the hook during static initialisation and leaves a value to
// store.
const bool kThreadExitHook = (qel_platform::AddThreadExitHook(&EndThreadWindows), true);

// Returns the calling thread's queue and makes it on first use. Posting to a thread fails until
// this has run there, so functions that turn the caller into a receiver start with it. It takes
// KernelMutex() when it creates, so do not call it with that mutex held.
std::shared_ptr<Queue> MyQueue() {
  if (!t_state.queue) {
    auto q = std::make_shared<Queue>();
    q->tid = CurrentThreadId();
    std::lock_guard<std::mutex> lock(KernelMutex());
    Queues()[q->tid] = q;
    t_state.queue = q;
  }
  return t_state.queue;
}

// Null for a thread that has no queue yet or has ended. Needs KernelMutex().
std::shared_ptr<Queue> QueueOfLocked(DWORD tid) {
  auto it = Queues().find(tid);
  return it == Queues().end() ? nullptr : it->second;
}

// Steady-clock milliseconds cut to 32 bits. The value wraps after about 49.7 days, so compare two
// of them by unsigned subtraction.
DWORD NowMs() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The suffix Locked means that the caller already holds the mutex. std::mutex is not recursive, so
// code under Desk().m must use this and not Find. A null or destroyed handle is not in the map and
// gives null.
std::shared_ptr<Wnd> FindLocked(HWND h) {
  auto it = Desk().windows.find(reinterpret_cast<std::uintptr_t>(h));
  return it == Desk().windows.end() ? nullptr : it->second;
}

// The lock is gone when this returns. The record stays alive through the shared_ptr, but another
// thread may end the window at any moment, so look the handle up again where that matters.
std::shared_ptr<Wnd> Find(HWND h) {
  std::lock_guard<std::mutex> lock(Desk().m);
  return FindLocked(h);
}

// The same under the desktop lock; sets the error for a missing window.
std::shared_ptr<Wnd> FindLockedOrFail(HWND h) {
  auto w = FindLocked(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

std::shared_ptr<Wnd> FindOrFail(HWND h) {
  auto w = Find(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// A message-only window has no WS_CHILD bit yet is not top-level either, so both tests are needed.
bool IsTopLevel(const Wnd& w) { return !(w.style & WS_CHILD) && !w.messageOnly; }

// A child's rect is relative to its parent's client area, so the recursion adds each ancestor's
// position and client offset. With a parent at (100, 50) whose client area starts at (8, 31), a
// child at (10, 10) lands at (118, 91).
RECT ScreenRectLocked(const Wnd& w) {
  RECT r = w.rect;
  if ((w.style & WS_CHILD) && w.parent) {
    if (auto p = FindLocked(w.parent)) {
      RECT pr = ScreenRectLocked(*p);
      LONG dx = pr.left + p->client.left, dy = pr.top + p->client.top;
      r.left += dx;
      r.right += dx;
      r.top += dy;
      r.bottom += dy;
    }
  }
  return r;
}

// Climbs parent links as long as the window is a child. A child whose parent is gone is its own
// root, and an unknown handle gives null. Owner links are not followed here.
HWND RootLocked(HWND h) {
  auto w = FindLocked(h);
  while (w && (w->style & WS_CHILD) && w->parent) {
    auto p = FindLocked(w->parent);
    if (!p) break;
    w = p;
  }
  return w ? w->h : nullptr;
}

// True for one thread with itself or for a pair attached in either order. Attachment does not
// chain: joining A with B and B with C does not join A with C.
bool SameInputLocked(DWORD a, DWORD b) {
  return a == b || Desk().attached.count({a, b}) || Desk().attached.count({b, a});
}

// ---- z-order -------------------------------------------------------------

int ZIndexLocked(HWND h) {
  // Index 0 is the top. The result is -1 for handles outside the list, such as children and
  // message-only windows, and callers test for that.
  auto& z = Desk().z;
  auto it = std::find(z.begin(), z.end(), h);
  return it == z.end() ? -1 : static_cast<int>(it - z.begin());
}

bool IsTopmostLocked(HWND h) {
  auto w = FindLocked(h);
  return w && (w->exStyle & WS_EX_TOPMOST);
}

// Owned windows stay above their owner, and the topmost band above the rest.
void NormalizeZLocked() {
  auto& z = Desk().z;
  // Stable, so windows keep their relative order inside each band.
  std::stable_partition(z.begin(), z.end(), [](HWND h) { return IsTopmostLocked(h); });
  // Each pass lifts one owned window to its owner's place and starts over, because the move shifts
  // the indexes. [owner, other, owned] has i = 2 and oi = 0 and becomes [owned, owner, other]. The
  // cap on passes ends the loop even if owner links form a circle.
  for (int pass = 0; pass < 64; ++pass) {
    bool moved = false;
    for (size_t i = 0; i < z.size(); ++i) {
      auto w = FindLocked(z[i]);
      if (!w || !w->owner) continue;
      int oi = ZIndexLocked(w->owner);
      if (oi >= 0 && oi < static_cast<int>(i)) {
        HWND h = z[i];
        z.erase(z.begin() + i);
        z.insert(z.begin() + oi, h);
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
}

// The index at which a window enters the top of its band: 0 for the topmost band, otherwise the
// number of leading topmost windows.
int BandStartLocked(bool topmost) {
  if (topmost) return 0;
  int i = 0;
  for (HWND h : Desk().z) {
    if (!IsTopmostLocked(h)) break;
    ++i;
  }
  return i;
}

void ZRemoveLocked(HWND h) {
  auto& z = Desk().z;
  z.erase(std::remove(z.begin(), z.end(), h), z.end());
}

// Raises a window to the top of its own band, not above topmost windows. It leaves the list before
// the band is measured, so the index fits the shortened list.
void ZToTopLocked(HWND h) {
  ZRemoveLocked(h);
  auto& z = Desk().z;
  z.insert(z.begin() + BandStartLocked(IsTopmostLocked(h)), h);
  NormalizeZLocked();
}

// Carries out the insert-after argument of SetWindowPos. The special values are tested before the
// argument is taken for a window. HWND_TOPMOST and HWND_NOTOPMOST also change the style bit, which
// the band functions read from then on.
void ZPlaceLocked(const std::shared_ptr<Wnd>& w, HWND after) {
  HWND h = w->h;
  auto& z = Desk().z;
  if (after == HWND_TOPMOST) {
    w->exStyle |= WS_EX_TOPMOST;
    ZToTopLocked(h);
    return;
  }
  if (after == HWND_NOTOPMOST) {
    w->exStyle &= ~static_cast<DWORD>(WS_EX_TOPMOST);
    ZToTopLocked(h);
    return;
  }
  if (after == HWND_TOP) {
    ZToTopLocked(h);
    return;
  }
  if (after == HWND_BOTTOM) {
    // The bottom lies below the topmost band. If the bit stayed, NormalizeZLocked would sort the
    // window back up.
    w->exStyle &= ~static_cast<DWORD>(WS_EX_TOPMOST);
    ZRemoveLocked(h);
    z.push_back(h);
    NormalizeZLocked();
    return;
  }
  // A window placed behind itself, or behind one outside the z-order, stays where it is. This must
  // be tested before the removal below.
  if (after == h || ZIndexLocked(after) < 0) return;
  ZRemoveLocked(h);
  int i = ZIndexLocked(after) + 1;
  int band = BandStartLocked(false);
  // Holds an ordinary window below the topmost band. In [T1, T2, A, B], placing B after T1 gives i
  // = 1, which is raised to band = 2, so the result is [T1, T2, B, A].
  if (!IsTopmostLocked(h) && i < band) i = band;
  z.insert(z.begin() + std::min<int>(i, static_cast<int>(z.size())), h);
  NormalizeZLocked();
}

// ---- calling procedures --------------------------------------------------

LRESULT CallProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // The procedure is read under the lock but called after its release, because it may use API
  // functions that take the same mutex. Reading it on each call lets a change through GWLP_WNDPROC
  // take effect with the next message.
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    auto wnd = FindLocked(h);
    if (!wnd) return 0;
    proc = wnd->proc;
  }
  return proc ? proc(h, msg, w, l) : DefWindowProcW(h, msg, w, l);
}

// Runs the messages other threads sent to this thread.
int ProcessSent(const std::shared_ptr<Queue>& q) {
  // Takes one message at a time and holds no lock while it runs. Messages that arrive meanwhile
  // are served in the same call, and a handler that sends may enter this function again. Returns
  // how many were taken.
  int n = 0;
  for (;;) {
    std::shared_ptr<SentMsg> sm;
    {
      std::lock_guard<std::mutex> lock(KernelMutex());
      if (q->sent.empty()) break;
      sm = q->sent.front();
      q->sent.pop_front();
    }
    LRESULT r = 0;
    bool failed = false;
    auto w = Find(sm->h);
    // The window may have been destroyed after the message was queued. The sender then learns of a
    // failure and does not mistake 0 for an answer.
    if (w && w->tid == q->tid) {
      ++t_state.inSend;
      r = CallProc(sm->h, sm->msg, sm->w, sm->l);
      --t_state.inSend;
    } else {
      failed = true;
    }
    {
      std::lock_guard<std::mutex> lock(KernelMutex());
      sm->result = r;
      sm->failed = failed;
      sm->done = true;
      // Wakes the sender waiting in CrossSend. The result was stored under the same lock, so
      // whoever sees done also sees the result.
      NotifyKernelChangeLocked();
    }
    ++n;
  }
  return n;
}

// A send to a window of another thread. Returns false when the message was
// not delivered (window or thread gone) or the time-out passed.
bool CrossSend(DWORD tid, HWND h, UINT msg, WPARAM w, LPARAM l, DWORD timeout, bool notify, LRESULT* result) {
  // The wait below watches the caller's own `sent` list, so the caller needs a queue before it
  // sends.
  auto my = MyQueue();
  auto sm = std::make_shared<SentMsg>();
  sm->h = h;
  sm->msg = msg;
  sm->w = w;
  sm->l = l;
  sm->notify = notify;
  std::shared_ptr<Queue> target;
  {
    std::lock_guard<std::mutex> lock(KernelMutex());
    target = QueueOfLocked(tid);
    if (!target || !target->alive) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    target->sent.push_back(sm);
    NotifyKernelChangeLocked();
  }
  // A notify send is finished once it is queued. The receiver's queue keeps the shared record
  // alive.
  if (notify) return true;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    DWORD wait = INFINITE;
    // The wait may end several times to serve incoming sends, so each round waits for what is
    // left: with a time-out of 500 and 180 ms spent, 320.
    if (timeout != INFINITE) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      wait = spent.count() >= timeout ? 0 : static_cast<DWORD>(timeout - spent.count());
    }
    // Also wakes for messages sent to this thread. Otherwise two threads that send to each other
    // would both wait for an answer that neither can give.
    DWORD r = WaitForObjects(0, nullptr, false, wait, [&] { return sm->done || !my->sent.empty(); });
    {
      std::lock_guard<std::mutex> lock(KernelMutex());
      // Looked at before the time-out, so an answer that arrives at the last moment still counts.
      if (sm->done) {
        if (sm->failed) {
          SetLastError(ERROR_INVALID_WINDOW_HANDLE);
          return false;
        }
        if (result) *result = sm->result;
        return true;
      }
      if (r == WAIT_TIMEOUT) {
        // Takes the message back if the receiver has not started on it. If it has, the handler
        // runs on and its result goes unread.
        auto& s = target->sent;
        s.erase(std::remove(s.begin(), s.end(), sm), s.end());
        SetLastError(ERROR_TIMEOUT);
        return false;
      }
    }
    // The wait ended because someone sent to this thread. Serve that, then go on waiting for the
    // answer.
    ProcessSent(my);
  }
}

// Activation and focus messages reach windows of other threads without
// blocking the thread that changes activation.
void Deliver(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // On the window's own thread the procedure runs before this returns. On another thread the
  // message is queued as a notify send: it keeps its order there, but may be handled after the
  // caller has moved on.
  auto wnd = Find(h);
  if (!wnd || wnd->foreign) return;
  if (wnd->tid == CurrentThreadId())
    CallProc(h, msg, w, l);
  else
    CrossSend(wnd->tid, h, msg, w, l, INFINITE, true, nullptr);
}

// ---- activation ------------------------------------------------------------

std::vector<HWND> AppTopLevelsLocked() {
  // A copy in z-order, so the caller can release the lock before it sends to these windows.
  std::vector<HWND> r;
  for (HWND h : Desk().z) {
    auto w = FindLocked(h);
    if (w && !w->foreign) r.push_back(h);
  }
  return r;
}

// Makes h the active window of the desktop. State is changed under one lock first, and the
// messages then go out from local copies with the lock released. A procedure that asks for the
// active window while it handles WM_ACTIVATE therefore already gets the new one. Unknown, child
// and message-only windows are ignored.
void Activate(HWND h) {
  HWND old;
  bool oldForeign = false, newForeign = false;
  DWORD oldTid = 0, newTid = 0;
  std::vector<HWND> ours;
  HWND oldFocus = nullptr;
  bool focusMoved = false;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    auto w = FindLocked(h);
    if (!w || !IsTopLevel(*w)) return;
    old = Desk().active;
    ZToTopLocked(h);
    // A window that is already active is still raised by the line above but gets no messages.
    if (old == h) return;
    auto ow = FindLocked(old);
    if (!ow) old = nullptr;
    // With no old window this is true, so activating one of our windows from an idle desktop
    // counts as a switch to this application and announces it.
    oldForeign = !ow || ow->foreign;
    oldTid = ow ? ow->tid : 0;
    newForeign = w->foreign;
    newTid = w->tid;
    Desk().active = h;
    oldFocus = Desk().focus;
    // Focus that is already on a descendant of h stays there. Otherwise h takes it, or nobody when
    // h is foreign.
    if (!oldFocus || RootLocked(oldFocus) != h) {
      Desk().focus = w->foreign ? nullptr : h;
      focusMoved = true;
    }
    if (oldFocus) {
      auto fw = FindLocked(oldFocus);
      if (!fw || fw->foreign) oldFocus = nullptr;
    }
    ours = AppTopLevelsLocked();
  }
  // WM_ACTIVATEAPP goes out when activation crosses between this application and a foreign window,
  // not between two windows of our own. Own windows hear FALSE before the old window is
  // deactivated and TRUE before the new one is activated.
  const bool appSwitch = oldForeign != newForeign || (!old && !newForeign);
  if (appSwitch && !oldForeign)
    for (HWND t : ours) Deliver(t, WM_ACTIVATEAPP, FALSE, static_cast<LPARAM>(newTid));
  if (old) {
    Deliver(old, WM_NCACTIVATE, FALSE, 0);
    Deliver(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(h));
  }
  if (appSwitch && !newForeign)
    for (HWND t : ours) Deliver(t, WM_ACTIVATEAPP, TRUE, static_cast<LPARAM>(oldTid));
  Deliver(h, WM_NCACTIVATE, TRUE, 0);
  Deliver(h, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
  // The focus follows activation: the window that loses it hears so first.
  if (focusMoved && oldFocus && oldFocus != h) Deliver(oldFocus, WM_KILLFOCUS, reinterpret_cast<WPARAM>(h), 0);
  if (focusMoved && !newForeign) Deliver(h, WM_SETFOCUS, reinterpret_cast<WPARAM>(oldFocus), 0);
}

// When `h` stops being able to hold activation, it passes to its owner.
void PassActivationFrom(HWND h) {
  HWND next = nullptr;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    if (Desk().focus && RootLocked(Desk().focus) == RootLocked(h)) Desk().focus = nullptr;
    if (Desk().active != h) return;
    auto w = FindLocked(h);
    // Cleared before any message goes out. Activate below then finds no old window and does not
    // deactivate h a second time.
    Desk().active = nullptr;
    if (w && w->owner) {
      auto o = FindLocked(w->owner);
      // The owner takes over if it is visible, enabled and not being destroyed. For this reason a
      // modal dialog's owner has to be enabled again before the dialog is destroyed.
      if (o && !o->destroying && (o->style & WS_VISIBLE) && !(o->style & WS_DISABLED)) next = o->h;
    }
  }
  Deliver(h, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(next));
  if (next) Activate(next);
}

// ---- client area -------------------------------------------------------------

void RecalcClient(HWND h) {
  // Asks the window for its client area with WM_NCCALCSIZE and stores the answer relative to the
  // window's corner. The rectangle is copied out because no lock may be held during the send, and
  // the window is looked up again afterwards because its procedure may have destroyed it.
  RECT wr;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    auto w = FindLocked(h);
    if (!w) return;
    wr = w->rect;
  }
  NCCALCSIZE_PARAMS p{};
  p.rgrc[0] = wr;
  p.rgrc[1] = wr;
  p.rgrc[2] = wr;
  SendMessageW(h, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&p));
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(h);
  if (!w) return;
  RECT c = p.rgrc[0];
  // Whatever the procedure answered, these clamps keep the client area inside the window and keep
  // right and bottom from falling below left and top.
  c.left = std::clamp<LONG>(c.left - w->rect.left, 0, w->rect.right - w->rect.left);
  c.right = std::clamp<LONG>(c.right - w->rect.left, c.left, w->rect.right - w->rect.left);
  c.top = std::clamp<LONG>(c.top - w->rect.top, 0, w->rect.bottom - w->rect.top);
  c.bottom = std::clamp<LONG>(c.bottom - w->rect.top, c.top, w->rect.bottom - w->rect.top);
  w->client = c;
}

// Shrinks a window rectangle to the default client area. The widest frame style present wins. A
// captioned sizing window of 300 by 200 at the origin gets 8, 31, 292, 192: 8 on each side, plus
// 23 for the caption.
void DefaultClient(DWORD style, RECT* r) {
  int frame = 0;
  if (style & WS_THICKFRAME)
    frame = kFrame;
  else if (style & WS_DLGFRAME)
    frame = 3;
  else if (style & WS_BORDER)
    frame = 1;
  r->left += frame;
  r->right -= frame;
  r->top += frame;
  r->bottom -= frame;
  // WS_CAPTION consists of two bits, one of them WS_BORDER. Without the full comparison a window
  // with a plain border would lose room for a title bar.
  if ((style & WS_CAPTION) == WS_CAPTION) r->top += kCaption;
  // A window smaller than its frame gets an empty client area and not a negative one.
  if (r->right < r->left) r->right = r->left;
  if (r->bottom < r->top) r->bottom = r->top;
}

void ThreadEnded() {
  const DWORD tid = CurrentThreadId();
  // The main thread ends with the process: its windows go without messages,
  // as nothing runs window procedures at process exit.
  const bool processExit = tid == static_cast<DWORD>(::getpid());
  std::vector<HWND> mine;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    // Children are left out because DestroyWindow takes them along. Handles are copied since that
    // function locks the mutex and edits the map. One that went earlier with its owner is no
    // longer found, and the call for it just fails.
    for (auto& [id, w] : Desk().windows)
      if (w->tid == tid && !w->foreign && (IsTopLevel(*w) || w->messageOnly)) mine.push_back(w->h);
  }
  if (!processExit)
    for (HWND h : mine) DestroyWindow(h);
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    // Sweeps up what is left: all of the thread's windows at process exit, otherwise those the
    // calls above did not remove. No messages are sent for these.
    for (auto it = Desk().windows.begin(); it != Desk().windows.end();) {
      if (it->second->tid == tid && !it->second->foreign) {
        if (it->second->cls) --it->second->cls->windows;
        ZRemoveLocked(it->second->h);
        auto& o = Desk().others;
        o.erase(std::remove(o.begin(), o.end(), it->second->h), o.end());
        if (Desk().active == it->second->h) Desk().active = nullptr;
        if (Desk().focus == it->second->h) Desk().focus = nullptr;
        it = Desk().windows.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = Desk().attached.begin(); it != Desk().attached.end();)
      it = (it->first == tid || it->second == tid) ? Desk().attached.erase(it) : std::next(it);
  }
  std::lock_guard<std::mutex> lock(KernelMutex());
  auto q = t_state.queue;
  q->alive = false;
  // Threads still waiting for an answer get a failure and not an endless wait. Clearing `alive`
  // and leaving the map under the same lock keeps new sends from coming in after this.
  for (auto& sm : q->sent) {
    sm->failed = true;
    sm->done = true;
  }
  q->sent.clear();
  Queues().erase(tid);
  NotifyKernelChangeLocked();
}

// A null `windows` accepts any window. A range of 0 to 0 means no limit on the message number,
// while otherwise both ends are included.
bool MatchFilter(const MSG& m, const std::set<HWND>* windows, bool threadOnly, UINT lo, UINT hi) {
  if (threadOnly && m.hwnd) return false;
  if (windows && !windows->count(m.hwnd)) return false;
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

struct Filter {
  std::set<HWND> set;
  bool useSet = false;
  bool threadOnly = false;
  UINT lo = 0;
  UINT hi = 0;
};

Filter MakeFilter(HWND h, UINT lo, UINT hi) {
  Filter f;
  f.lo = lo;
  f.hi = hi;
  // The handle value -1 asks for messages posted to the thread itself, which have no window.
  if (h == reinterpret_cast<HWND>(-1)) {
    f.threadOnly = true;
  } else if (h) {
    f.useSet = true;
    f.set.insert(h);
    std::lock_guard<std::mutex> lock(Desk().m);
    // Collects the window's descendants and repeats until a pass adds nothing, because a window
    // given a new parent may stand before that parent in `others`.
    bool grew = true;
    while (grew) {
      grew = false;
      for (HWND c : Desk().others) {
        auto w = FindLocked(c);
        if (w && w->parent && f.set.count(w->parent) && !f.set.count(c)) grew = f.set.insert(c).second;
      }
    }
  }
  return f;
}

// Has to accept exactly what TakePostedLocked would take. If it accepted more, GetMessageW would
// loop without a result; if less, it would sleep on a message that is ready.
bool HasPostedLocked(const Queue& q, const Filter& f) {
  for (auto& m : q.posted)
    if (MatchFilter(m, f.useSet ? &f.set : nullptr, f.threadOnly, f.lo, f.hi)) return true;
  for (auto& i : q.input)
    if (MatchFilter(i.msg, f.useSet ? &f.set : nullptr, f.threadOnly, f.lo, f.hi)) return true;
  return q.quit && ((f.lo == 0 && f.hi == 0) || (WM_QUIT >= f.lo && WM_QUIT <= f.hi));
}

// Gives the first match in arrival order from `posted`, then from `input`, then the quit flag.
// With remove false the message stays queued and the flag stays set.
bool TakePostedLocked(Queue& q, const Filter& f, bool remove, MSG* out) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (MatchFilter(*it, f.useSet ? &f.set : nullptr, f.threadOnly, f.lo, f.hi)) {
      if (out) *out = *it;
      if (remove) {
        q.posted.erase(it);
        NotifyKernelChangeLocked();  // for waiters on the queue draining
      }
      return true;
    }
  }
  for (auto it = q.input.begin(); it != q.input.end(); ++it) {
    if (MatchFilter(it->msg, f.useSet ? &f.set : nullptr, f.threadOnly, f.lo, f.hi)) {
      if (out) *out = it->msg;
      if (remove) {
        // The thread's key state moves forward with the message it retrieves. GetKeyState then
        // answers for the moment of that key press, even when later keys are already waiting.
        q.keys = std::move(it->keys);
        q.input.erase(it);
        NotifyKernelChangeLocked();
      }
      return true;
    }
  }
  // The quit flag belongs to the thread, so the window filter does not hold it back; the message
  // range does.
  if (q.quit && ((f.lo == 0 && f.hi == 0) || (WM_QUIT >= f.lo && WM_QUIT <= f.hi))) {
    if (out) *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, NowMs(), {0, 0}};
    if (remove) q.quit = false;
    return true;
  }
  return false;
}

// Returns false when the thread has no queue or has ended, and leaves the error code to the
// caller.
bool PostToThread(DWORD tid, HWND h, UINT msg, WPARAM w, LPARAM l) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  auto q = QueueOfLocked(tid);
  if (!q || !q->alive) return false;
  q->posted.push_back(MSG{h, msg, w, l, NowMs(), {0, 0}});
  q->changed = true;
  NotifyKernelChangeLocked();
  return true;
}

// `keys` is a copy taken by the caller at the time of the event, so later key changes do not alter
// it.
bool PostInputToThread(DWORD tid, const MSG& m, std::set<int> keys) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  auto q = QueueOfLocked(tid);
  if (!q || !q->alive) return false;
  q->input.push_back({m, std::move(keys)});
  q->changed = true;
  NotifyKernelChangeLocked();
  return true;
}

// The deepest visible window under a screen point: top-level windows in
// z-order, then their children, the last made on top. Under Desk().m.
HWND WindowFromPointLocked(POINT pt) {
  auto under = [&](const Wnd& w) {
    if (!(w.style & WS_VISIBLE) || w.messageOnly) return false;
    const RECT r = ScreenRectLocked(w);
    // Left and top edges belong to the window, right and bottom do not, so two windows side by
    // side do not share a pixel.
    return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom;
  };
  HWND found = nullptr;
  for (HWND h : Desk().z) {
    auto w = FindLocked(h);
    if (w && under(*w)) {
      found = h;
      break;
    }
  }
  // Descends one level per round. `others` is in creation order, so the walk from its end meets
  // the youngest sibling first. The search stops at a window with no visible child under the
  // point.
  for (bool deeper = found != nullptr; deeper;) {
    deeper = false;
    for (auto it = Desk().others.rbegin(); it != Desk().others.rend(); ++it) {
      auto w = FindLocked(*it);
      if (w && w->parent == found && (w->style & WS_CHILD) && under(*w)) {
        found = w->h;
        deeper = true;
        break;
      }
    }
  }
  return found;
}

// The default hit test of a screen point (what DefWindowProc answers to
// WM_NCHITTEST). Under Desk().m.
LRESULT DefaultHitTestLocked(const Wnd& w, POINT at) {
  const LONG x = at.x, y = at.y;
  const RECT r = ScreenRectLocked(w);
  if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return HTNOWHERE;
  const RECT c{r.left + w.client.left, r.top + w.client.top, r.left + w.client.right, r.top + w.client.bottom};
  if (x >= c.left && x < c.right && y >= c.top && y < c.bottom) return HTCLIENT;
  if (w.style & WS_THICKFRAME) {
    // A corner pixel lies in two strips at once, so corners are tested before sides. For a window
    // at the origin with kFrame 8, (3, 3) is HTTOPLEFT while (3, 20) is HTLEFT.
    const bool left = x < r.left + kFrame, right = x >= r.right - kFrame;
    const bool top = y < r.top + kFrame, bottom = y >= r.bottom - kFrame;
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (bottom && left) return HTBOTTOMLEFT;
    if (bottom && right) return HTBOTTOMRIGHT;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
  }
  // The frame has been dealt with above, so what lies over the client area here is the title bar.
  if ((w.style & WS_CAPTION) == WS_CAPTION && y < c.top) return HTCAPTION;
  return HTBORDER;
}

// One mouse message for the cursor as it is now: to the capture window in
// its client coordinates, else to the window under the cursor, where the
// non-client area (by the default hit test) gets the WM_NC* message with the
// hit code and screen coordinates. Posted under Desk().m, so that messages
// keep the order of the state changes they report.
void PostMouseMessageLocked(UINT msg) {
  const POINT at = Desk().cursor;
  const bool captured = FindLocked(Desk().capture) != nullptr;
  const HWND target = captured ? Desk().capture : WindowFromPointLocked(at);
  auto w = target ? FindLocked(target) : nullptr;
  // A captured window gets client messages wherever the cursor is, and the coordinates may be
  // negative or beyond its size. The hit test is for the case without capture.
  const LRESULT hit = w && !captured ? DefaultHitTestLocked(*w, at) : HTCLIENT;
  const bool client = hit == HTCLIENT;
  // The unsigned sum wraps to the matching number: WM_LBUTTONDOWN, 0x201, becomes 0xA1, which is
  // WM_NCLBUTTONDOWN.
  if (!client) msg += WM_NCMOUSEMOVE - WM_MOUSEMOVE;  // the same order: move, down, up
  // Logged ahead of the check below, so LastInput also shows events over foreign windows or over
  // nothing.
  Desk().input.push_back({target, msg, 0});
  if (!w || w->foreign) return;
  const RECT r = ScreenRectLocked(*w);
  const LPARAM where = client ? MAKELONG(at.x - r.left - w->client.left, at.y - r.top - w->client.top)
                              : MAKELONG(at.x, at.y);
  const WPARAM info = client ? (Desk().keysDown.count(VK_LBUTTON) ? MK_LBUTTON : 0) : static_cast<WPARAM>(hit);
  PostInputToThread(w->tid, MSG{target, msg, info, where, NowMs(), at}, Desk().keysDown);
}

void MoveCursorLocked(LONG x, LONG y) {
  // Holds the cursor on the screen: at a width of 1920 the largest x is 1919.
  Desk().cursor = POINT{std::clamp<LONG>(x, 0, Desk().screenW - 1), std::clamp<LONG>(y, 0, Desk().screenH - 1)};
}

void DeliverMouseInput(const MOUSEINPUT& mi) {
  std::lock_guard<std::mutex> lock(Desk().m);
  // The move comes before the buttons, so an event that carries both presses at the new position.
  if (mi.dwFlags & MOUSEEVENTF_MOVE) {
    // An absolute 32768 on a screen 1920 wide gives 32768 * 1920 >> 16 = 960, the middle. Relative
    // values are added as pixels.
    if (mi.dwFlags & MOUSEEVENTF_ABSOLUTE)  // 0..65535 across the screen
      MoveCursorLocked(static_cast<LONG>((static_cast<std::int64_t>(mi.dx) * Desk().screenW) >> 16),
                       static_cast<LONG>((static_cast<std::int64_t>(mi.dy) * Desk().screenH) >> 16));
    else
      MoveCursorLocked(Desk().cursor.x + mi.dx, Desk().cursor.y + mi.dy);
    PostMouseMessageLocked(WM_MOUSEMOVE);
  }
  if (mi.dwFlags & MOUSEEVENTF_LEFTDOWN) {
    Desk().keysDown.insert(VK_LBUTTON);
    PostMouseMessageLocked(WM_LBUTTONDOWN);
  }
  if (mi.dwFlags & MOUSEEVENTF_LEFTUP) {
    Desk().keysDown.erase(VK_LBUTTON);
    PostMouseMessageLocked(WM_LBUTTONUP);
  }
}

// The system's move loop on the window's own thread: while the left button
// is down the window follows the cursor, the button's release ends the loop
// and Escape ends it with the window put back. Without the button down it
// ends at once. Other messages are dispatched meanwhile.
void MoveLoop(HWND h) {
  SendMessageW(h, WM_ENTERSIZEMOVE, 0, 0);
  POINT start{};
  bool down;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    // Button and cursor are read under one lock, so both describe the same moment.
    down = Desk().keysDown.count(VK_LBUTTON) > 0;
    start = Desk().cursor;
  }
  RECT from{};
  GetWindowRect(h, &from);
  if (down) {
    // Capture brings mouse messages here even when the cursor leaves the window. The loop also
    // watches it: if something else takes or releases the capture, the move ends.
    SetCapture(h);
    auto moveTo = [&](LONG x, LONG y) {
      RECT to{x, y, x + from.right - from.left, y + from.bottom - from.top};
      // The procedure may change the proposed rectangle. Its left and top are then used; the size
      // stays as it was.
      SendMessageW(h, WM_MOVING, 0, reinterpret_cast<LPARAM>(&to));
      SetWindowPos(h, nullptr, to.left, to.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    };
    MSG m;
    while (IsWindow(h) && GetCapture() == h) {
      const BOOL got = GetMessageW(&m, nullptr, 0, 0);
      if (got == 0) {
        PostQuitMessage(static_cast<int>(m.wParam));  // the caller's loop still sees it
        break;
      }
      if (got < 0 || m.message == WM_LBUTTONUP) break;
      if (m.message == WM_MOUSEMOVE) {
        // Measured from the start and not from the previous message, so steps do not add up
        // errors. With the window at 200, the cursor from 250 to 270 gives 220.
        moveTo(from.left + m.pt.x - start.x, from.top + m.pt.y - start.y);
      } else if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) {
        moveTo(from.left, from.top);
        break;
      } else {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    }
    // Released if still held here; a capture that another window has taken meanwhile is left
    // alone.
    if (GetCapture() == h) ReleaseCapture();
  }
  if (IsWindow(h)) SendMessageW(h, WM_EXITSIZEMOVE, 0, 0);
}

// Carries the dialog procedure from DialogBoxIndirectParamW into CreateWindowExW, which has no
// parameter for it. Thread-local, so dialogs being made on two threads do not mix.
thread_local DLGPROC t_pendingDialogProc = nullptr;

std::shared_ptr<ClassRec> FindClassLocked(LPCWSTR name, HINSTANCE inst) {
  auto& classes = Desk().classes;
  // A small integer in place of a name is an atom. It is looked up by value, whatever the
  // instance.
  if (IS_INTRESOURCE(name)) {
    ATOM a = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto& [k, c] : classes)
      if (c->atom == a) return c;
    return nullptr;
  }
  std::u16string key = Lower(FromW(name));
  auto it = classes.find({key, inst});
  if (it != classes.end()) return it->second;
  // An exact match of name and instance is preferred. After that the name under any instance will
  // do, which is how the dialog class, registered with a null instance, is found from any module.
  for (auto& [k, c] : classes)
    if (k.first == key) return c;
  return nullptr;
}

// The key is the folded name plus the instance, so one name can be registered once per instance.
// The atom is given out here, after the duplicate check.
ATOM RegisterClassRec(const std::shared_ptr<ClassRec>& c) {
  if (c->name.empty() || !c->proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(Desk().m);
  auto key = std::make_pair(Lower(c->name), c->inst);
  if (Desk().classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  c->atom = Desk().nextAtom++;
  Desk().classes[key] = c;
  return c->atom;
}

const char16_t kDialogClass[] = u"#32770";

// Runs before each dialog and does nothing once the class exists. It does not go through
// RegisterClassRec, because here an existing class is no error and the atom is fixed, matching the
// number in the name.
void EnsureDialogClass() {
  auto c = std::make_shared<ClassRec>();
  c->name = kDialogClass;
  c->proc = &DefDlgProcW;
  c->brush = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_BTNFACE + 1));
  c->wndExtra = 30;
  std::lock_guard<std::mutex> lock(Desk().m);
  auto key = std::make_pair(Lower(c->name), static_cast<HINSTANCE>(nullptr));
  if (Desk().classes.count(key)) return;
  c->atom = 32770;
  Desk().classes[key] = c;
}

}  // namespace

// ---- classes ---------------------------------------------------------------------

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  MyQueue();
  // cbSize must match exactly. An atom is refused as a name, as it has no text to store.
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto c = std::make_shared<ClassRec>();
  c->name = wc->lpszClassName;
  c->style = wc->style;
  c->proc = wc->lpfnWndProc;
  c->inst = wc->hInstance;
  c->cursor = wc->hCursor;
  c->brush = wc->hbrBackground;
  c->wndExtra = wc->cbWndExtra;
  return RegisterClassRec(c);
}

ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Filled by position, so the values must follow the member order of WNDCLASSEXW. The last one is
  // the small icon, which WNDCLASSW does not have.
  WNDCLASSEXW ex{sizeof(WNDCLASSEXW), wc->style,         wc->lpfnWndProc,  wc->cbClsExtra,
                 wc->cbWndExtra,      wc->hInstance,     wc->hIcon,        wc->hCursor,
                 wc->hbrBackground,   wc->lpszMenuName,  wc->lpszClassName, nullptr};
  return RegisterClassExW(&ex);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
  if (!className) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Desk().m);
  auto& classes = Desk().classes;
  for (auto it = classes.begin(); it != classes.end(); ++it) {
    bool match = IS_INTRESOURCE(className)
                     ? it->second->atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(className))
                     : it->first.first == Lower(className);
    // The instance has to match exactly. Unlike a lookup through FindClassLocked, this does not
    // fall back to a class registered by another module.
    if (match && it->first.second == instance) {
      if (it->second->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
      }
      classes.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
  return FALSE;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* wc) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto c = className ? FindClassLocked(className, instance) : nullptr;
  if (!c || !wc) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *wc = WNDCLASSEXW{sizeof(WNDCLASSEXW), c->style, c->proc,     0,       c->wndExtra, c->inst, nullptr, c->cursor,
                    c->brush,            nullptr,  className, nullptr};
  // The atom serves as the nonzero success value.
  return c->atom;
}

ULONG_PTR GetClassLongPtrW(HWND h, int index) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(h);
  if (!w || !w->cls) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GCLP_HBRBACKGROUND:
      return reinterpret_cast<ULONG_PTR>(w->cls->brush);
    case GCLP_HCURSOR:
      return reinterpret_cast<ULONG_PTR>(w->cls->cursor);
    case GCLP_WNDPROC:
      return reinterpret_cast<ULONG_PTR>(w->cls->proc);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

// ---- creation and destruction ------------------------------------------------------

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  MyQueue();
  // Taken and cleared before any check or message. Neither a failed creation nor a window made
  // inside WM_NCCREATE can then pick up a procedure meant for this one.
  DLGPROC dlgProc = t_pendingDialogProc;
  t_pendingDialogProc = nullptr;
  auto w = std::make_shared<Wnd>();
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    auto cls = className ? FindClassLocked(className, instance) : nullptr;
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (parent == HWND_MESSAGE) {
      // Such a window has neither parent nor owner and is kept in `others`, so it takes no part in
      // z-order or activation.
      w->messageOnly = true;
      style &= ~static_cast<DWORD>(WS_CHILD | WS_VISIBLE);
    } else if (style & WS_CHILD) {
      if (!parent) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
      }
      if (!FindLocked(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      w->parent = parent;
      w->id = reinterpret_cast<LONG_PTR>(menu);
    } else if (parent) {
      if (!FindLocked(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      // Given a child as parent, its root becomes the owner.
      w->owner = RootLocked(parent);
    }
    w->h = reinterpret_cast<HWND>(Desk().next);
    Desk().next += 0x10;
    w->tid = CurrentThreadId();
    w->pid = static_cast<DWORD>(::getpid());
    w->cls = cls;
    w->proc = cls->proc;
    // Stored as hidden whatever was asked for. The local `style` keeps the bit, and ShowWindow at
    // the end applies it after WM_CREATE, together with WM_SHOWWINDOW and activation.
    w->style = style & ~static_cast<DWORD>(WS_VISIBLE);
    w->exStyle = exStyle;
    w->inst = instance;
    w->title = FromW(windowName);
    // There is at least one slot. The dialog class asks for 30 bytes, which with 8-byte slots
    // gives 30 / 8 + 1 = 4.
    w->extra.assign(static_cast<size_t>(std::max(0, cls->wndExtra)) / sizeof(LONG_PTR) + 1, 0);
    if (dlgProc && cls->name == kDialogClass) {
      w->isDialog = true;
      w->dlgProc = dlgProc;
    }
    // x decides for both coordinates. Windows cascade by the number that exist: with three of
    // them, x and y are 100 + 3 * 26 = 178. After eight steps the cascade starts again.
    if (x == CW_USEDEFAULT) {
      x = 100 + static_cast<int>((Desk().windows.size() % 8) * 26);
      y = 100 + static_cast<int>((Desk().windows.size() % 8) * 26);
    }
    // Likewise width decides for both sizes; a 1920 by 1080 screen gives 1440 by 810.
    if (width == CW_USEDEFAULT) {
      width = Desk().screenW * 3 / 4;
      height = Desk().screenH * 3 / 4;
    }
    w->rect = RECT{x, y, x + std::max(0, width), y + std::max(0, height)};
    // Until RecalcClient has asked the procedure, the client area equals the whole window.
    w->client = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    ++cls->windows;
    // From here on other threads can find the window, although its procedure has not yet seen a
    // message.
    Desk().windows[reinterpret_cast<std::uintptr_t>(w->h)] = w;
    if (IsTopLevel(*w)) {
      auto& z = Desk().z;
      z.insert(z.begin() + BandStartLocked(exStyle & WS_EX_TOPMOST), w->h);
      NormalizeZLocked();
    } else {
      Desk().others.push_back(w->h);
    }
  }
  HWND h = w->h;
  // Filled by position: the struct holds height before width and y before x. A class given as an
  // atom has no name to pass on.
  CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                   IS_INTRESOURCE(className) ? nullptr : className, exStyle};
  // A refusal here or in WM_CREATE goes through DestroyWindow, so the procedure still gets
  // WM_DESTROY and WM_NCDESTROY and can free what it had set up.
  if (!SendMessageW(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    DestroyWindow(h);
    return nullptr;
  }
  RecalcClient(h);
  if (SendMessageW(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return nullptr;
  }
  // The WM_CREATE handler may have destroyed the window and still returned success.
  if (!IsWindow(h)) return nullptr;
  if (style & WS_VISIBLE) ShowWindow(h, (exStyle & WS_EX_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  return h;
}

// The order is fixed: owned windows go first, then the window is hidden and passes activation on.
// It gets WM_DESTROY while its children still exist, the children are destroyed, and WM_NCDESTROY
// comes last. The record leaves the map after that, so the handle is valid during each of these
// messages. Only the thread that made the window may call this.
BOOL DestroyWindow(HWND h) {
  auto w = FindOrFail(h);
  if (!w) return FALSE;
  if (w->foreign || w->tid != CurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::vector<HWND> owned, children;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    // A second call from inside one of the destruction messages reports success and does nothing,
    // so the sequence runs once.
    if (w->destroying) return TRUE;
    w->destroying = true;
    for (auto& [id, o] : Desk().windows) {
      if (o->owner == h) {
        // A window of another thread cannot be destroyed from here, so it just loses its owner.
        if (o->tid == w->tid)
          owned.push_back(o->h);
        else
          o->owner = nullptr;
      }
      if (o->parent == h && (o->style & WS_CHILD)) children.push_back(o->h);
    }
  }
  // Called with the lock released, since it takes the lock again and runs window procedures.
  for (HWND o : owned) DestroyWindow(o);
  if (w->style & WS_VISIBLE) {
    {
      std::lock_guard<std::mutex> lock(Desk().m);
      w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    }
    PassActivationFrom(h);
  } else {
    PassActivationFrom(h);
  }
  CallProc(h, WM_DESTROY, 0, 0);
  for (HWND c : children) {
    auto cw = Find(c);
    if (cw && cw->tid == w->tid) DestroyWindow(c);
  }
  CallProc(h, WM_NCDESTROY, 0, 0);
  {
    // All places that name the handle are cleared under one lock, so other threads do not see a
    // window that is half gone.
    std::lock_guard<std::mutex> lock(Desk().m);
    w->props.clear();
    if (w->cls) --w->cls->windows;
    ZRemoveLocked(h);
    auto& o = Desk().others;
    o.erase(std::remove(o.begin(), o.end(), h), o.end());
    if (Desk().active == h) Desk().active = nullptr;
    if (Desk().focus == h) Desk().focus = nullptr;
    if (Desk().capture == h) Desk().capture = nullptr;
    Desk().windows.erase(reinterpret_cast<std::uintptr_t>(h));
  }
  qel_platform::EraseWindowGdiState(h);
  return TRUE;
}

BOOL IsWindow(HWND h) { return Find(h) != nullptr; }

// A child is visible when it and the chain of parents above it are. A parent that no longer exists
// ends the walk with FALSE.
BOOL IsWindowVisible(HWND h) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(h);
  while (w) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!(w->style & WS_CHILD) || !w->parent) return TRUE;
    w = FindLocked(w->parent);
  }
  return FALSE;
}

BOOL IsWindowEnabled(HWND h) {
  auto w = Find(h);
  return w && !(w->style & WS_DISABLED);
}

// Returns whether the window was disabled before the call. FALSE is thus the normal answer when
// disabling an enabled window, and also the answer for a bad handle.
BOOL EnableWindow(HWND h, BOOL enable) {
  auto w = FindOrFail(h);
  if (!w) return FALSE;
  bool wasDisabled;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    wasDisabled = (w->style & WS_DISABLED) != 0;
    if (enable) {
      w->style &= ~static_cast<DWORD>(WS_DISABLED);
    } else {
      w->style |= WS_DISABLED;
      // A disabled window loses the keyboard focus.
      if (Desk().focus && (Desk().focus == h || RootLocked(Desk().focus) == h)) Desk().focus = nullptr;
    }
  }
  // True when the state already was as requested; WM_ENABLE announces changes only.
  if (wasDisabled == !enable) return wasDisabled;
  SendMessageW(h, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return wasDisabled;
}

// ---- default processing ---------------------------------------------------------------

LRESULT DefWindowProcW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      // CreateWindowExW has stored the title already. Setting it again from the struct honours a
      // name that the window's own procedure put there first.
      if (cs && cs->lpszName) {
        std::lock_guard<std::mutex> lock(Desk().m);
        if (auto w = FindLocked(h)) w->title = cs->lpszName;
      }
      return TRUE;
    }
    case WM_NCCALCSIZE: {
      auto w = Find(h);
      if (!w) return 0;
      // A nonzero wParam means that lParam points to NCCALCSIZE_PARAMS, otherwise to a bare RECT.
      // Either way the rectangle is input and output at once.
      RECT* r = wp ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0] : reinterpret_cast<RECT*>(lp);
      if (r) DefaultClient(w->style, r);
      return 0;
    }
    case WM_NCHITTEST: {
      std::lock_guard<std::mutex> lock(Desk().m);
      auto w = FindLocked(h);
      // The two macros extract signed 16-bit values, so points left of or above the screen origin
      // survive.
      return w ? DefaultHitTestLocked(*w, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}) : HTNOWHERE;
    }
    case WM_GETMINMAXINFO:
      return 0;
    case WM_WINDOWPOSCHANGING: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lp);
      auto w = Find(h);
      if (!w || !pos || (pos->flags & SWP_NOSIZE)) return 0;
      // Popups and children without a sizing frame may take any size. The limits below apply to
      // the rest.
      if (!(w->style & WS_THICKFRAME) && (w->style & (WS_POPUP | WS_CHILD))) return 0;
      MINMAXINFO mmi{};
      mmi.ptMaxSize = {GetSystemMetrics(SM_CXSCREEN) + 2 * kFrame, GetSystemMetrics(SM_CYSCREEN) + 2 * kFrame};
      mmi.ptMaxPosition = {-kFrame, -kFrame};
      mmi.ptMinTrackSize = {GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
      mmi.ptMaxTrackSize = {GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
      SendMessageW(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
      // std::clamp requires that the lower bound is not above the upper one. The inner max
      // guarantees it when the procedure answers with a maximum below its minimum.
      pos->cx = std::clamp<int>(pos->cx, mmi.ptMinTrackSize.x, std::max(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x));
      pos->cy = std::clamp<int>(pos->cy, mmi.ptMinTrackSize.y, std::max(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y));
      return 0;
    }
    case WM_WINDOWPOSCHANGED: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lp);
      if (!pos) return 0;
      RECT c{};
      GetClientRect(h, &c);
      // WM_MOVE and WM_SIZE originate here. A procedure that handles WM_WINDOWPOSCHANGED and does
      // not pass it on gets neither. WM_SIZE carries the client size, not the window size.
      if (!(pos->flags & SWP_NOMOVE)) SendMessageW(h, WM_MOVE, 0, MAKELONG(pos->x, pos->y));
      if (!(pos->flags & SWP_NOSIZE)) SendMessageW(h, WM_SIZE, 0, MAKELONG(c.right, c.bottom));
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(h);
      return 0;
    case WM_NCLBUTTONDOWN:
      // A press on the title bar starts the move loop.
      if (wp == HTCAPTION) SendMessageW(h, WM_SYSCOMMAND, SC_MOVE + HTCAPTION, lp);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits carry details and are masked off: SC_MOVE + HTCAPTION is 0xF012 and
      // becomes 0xF010, SC_MOVE.
      switch (wp & 0xFFF0) {
        case SC_CLOSE:
          SendMessageW(h, WM_CLOSE, 0, 0);
          return 0;
        case SC_MOVE:
          MoveLoop(h);
          return 0;
        case SC_SIZE:
          // The sizing loop ends at once: nothing here drives a border.
          SendMessageW(h, WM_ENTERSIZEMOVE, 0, 0);
          SendMessageW(h, WM_EXITSIZEMOVE, 0, 0);
          return 0;
        default:
          return 0;
      }
    case WM_SYSKEYDOWN:
      // Bit 29 says that Alt was down; SendInput sets it. The close command goes to the root
      // window, so Alt+F4 also works with the focus in a child.
      if (wp == VK_F4 && (lp & (1 << 29))) {
        HWND root = GetAncestor(h, GA_ROOT);
        SendMessageW(root ? root : h, WM_SYSCOMMAND, SC_CLOSE, 0);
      }
      return 0;
    case WM_SETTEXT: {
      std::lock_guard<std::mutex> lock(Desk().m);
      auto w = FindLocked(h);
      if (!w) return FALSE;
      w->title = FromW(reinterpret_cast<LPCWSTR>(lp));
      return TRUE;
    }
    case WM_GETTEXTLENGTH: {
      auto w = Find(h);
      return w ? static_cast<LRESULT>(w->title.size()) : 0;
    }
    case WM_GETTEXT: {
      auto w = Find(h);
      if (!w || wp == 0 || !lp) return 0;
      auto* buf = reinterpret_cast<LPWSTR>(lp);
      // wp counts the terminator. With wp = 4 the title Config is cut to Con plus a zero, and 3 is
      // returned.
      size_t n = std::min<size_t>(w->title.size(), wp - 1);
      std::copy_n(w->title.data(), n, buf);
      buf[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_ERASEBKGND: {
      auto w = Find(h);
      // 0 tells the sender that the background was not erased, because the class has no brush.
      if (!w || !w->cls || !w->cls->brush) return 0;
      RECT c{};
      GetClientRect(h, &c);
      FillRect(reinterpret_cast<HDC>(wp), &c, w->cls->brush);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_NCACTIVATE:
      return TRUE;
    case WM_MOUSEACTIVATE:
      return 1;  // MA_ACTIVATE
    default:
      return 0;
  }
}

LRESULT CallWindowProcW(WNDPROC proc, HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (!proc) return 0;
  return proc(h, msg, w, l);
}

// ---- window data ----------------------------------------------------------------------------

LONG_PTR GetWindowLongPtrW(HWND h, int index) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLockedOrFail(h);
  if (!w) return 0;
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->inst);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
    case GWLP_ID:
      return w->id;
    case GWL_STYLE:
      // Passes through the signed LONG, so a style with the top bit set, such as WS_POPUP, comes
      // back negative.
      return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
    case GWLP_USERDATA:
      return w->userData;
    default:
      break;
  }
  // The dialog slots are tested before the extra bytes, because their indexes start at 0 and would
  // fit `extra` as well.
  if (w->isDialog && index == DWLP_MSGRESULT) return w->msgResult;
  if (w->isDialog && index == DWLP_DLGPROC) return reinterpret_cast<LONG_PTR>(w->dlgProc);
  if (w->isDialog && index == DWLP_USER) return w->dlgUser;
  // index is an offset in bytes: with 8-byte slots, 8 selects slot 1. Offsets inside a slot are
  // rounded down to it.
  if (index >= 0 && static_cast<size_t>(index) / sizeof(LONG_PTR) < w->extra.size())
    return w->extra[static_cast<size_t>(index) / sizeof(LONG_PTR)];
  SetLastError(1413);  // ERROR_INVALID_INDEX
  return 0;
}

LONG_PTR SetWindowLongPtrW(HWND h, int index, LONG_PTR value) {
  // A unique_lock, because the GWL_STYLE case has to let go before the function ends.
  std::unique_lock<std::mutex> lock(Desk().m);
  auto w = FindLockedOrFail(h);
  if (!w) return 0;
  if (w->foreign) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(w->inst);
      w->inst = reinterpret_cast<HINSTANCE>(value);
      return old;
    case GWLP_HWNDPARENT:
      if (w->style & WS_CHILD) {
        old = reinterpret_cast<LONG_PTR>(w->parent);
        w->parent = reinterpret_cast<HWND>(value);
      } else {
        old = reinterpret_cast<LONG_PTR>(w->owner);
        HWND o = reinterpret_cast<HWND>(value);
        // A missing window, or the window itself, means no owner, and a child is replaced by its
        // root. The z-order is put right afterwards, as an owned window must stand above its
        // owner.
        w->owner = (o && o != h && FindLocked(o)) ? RootLocked(o) : nullptr;
        NormalizeZLocked();
      }
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      return old;
    case GWL_STYLE: {
      old = static_cast<LONG_PTR>(static_cast<LONG>(w->style));
      DWORD nextStyle = static_cast<DWORD>(value);
      const bool hides = (w->style & WS_VISIBLE) && !(nextStyle & WS_VISIBLE);
      w->style = nextStyle;
      // PassActivationFrom locks the same mutex and sends messages, so the lock must be released
      // first.
      lock.unlock();
      if (hides) PassActivationFrom(h);
      return old;
    }
    case GWL_EXSTYLE:
      old = static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
      // The topmost bit changes only through SetWindowPos.
      w->exStyle = (static_cast<DWORD>(value) & ~static_cast<DWORD>(WS_EX_TOPMOST)) | (w->exStyle & WS_EX_TOPMOST);
      return old;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
    default:
      break;
  }
  if (w->isDialog && index == DWLP_MSGRESULT) {
    old = w->msgResult;
    w->msgResult = value;
    return old;
  }
  if (w->isDialog && index == DWLP_DLGPROC) {
    old = reinterpret_cast<LONG_PTR>(w->dlgProc);
    w->dlgProc = reinterpret_cast<DLGPROC>(value);
    return old;
  }
  if (w->isDialog && index == DWLP_USER) {
    old = w->dlgUser;
    w->dlgUser = value;
    return old;
  }
  if (index >= 0 && static_cast<size_t>(index) / sizeof(LONG_PTR) < w->extra.size()) {
    auto& slot = w->extra[static_cast<size_t>(index) / sizeof(LONG_PTR)];
    old = slot;
    slot = value;
    return old;
  }
  SetLastError(1413);
  return 0;
}

// Cuts the value to 32 bits. Read pointers through the Ptr form.
LONG GetWindowLongW(HWND h, int index) { return static_cast<LONG>(GetWindowLongPtrW(h, index)); }
LONG SetWindowLongW(HWND h, int index, LONG value) { return static_cast<LONG>(SetWindowLongPtrW(h, index, value)); }

// Names are matched without regard to ASCII case, and a second call replaces the value. The window
// does not own the handles: destroying it drops the entries without closing anything.
BOOL SetPropW(HWND h, LPCWSTR name, HANDLE value) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(h);
  if (!w || !name) {
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  w->props[Lower(name)] = value;
  return TRUE;
}

HANDLE GetPropW(HWND h, LPCWSTR name) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(h);
  if (!w || !name) return nullptr;
  auto it = w->props.find(Lower(name));
  return it == w->props.end() ? nullptr : it->second;
}

HANDLE RemovePropW(HWND h, LPCWSTR name) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(h);
  if (!w || !name) return nullptr;
  auto it = w->props.find(Lower(name));
  if (it == w->props.end()) return nullptr;
  HANDLE v = it->second;
  w->props.erase(it);
  return v;
}

// Copies at most size - 1 units and adds the terminator, which the returned count leaves out. With
// no buffer or no room it writes nothing.
static int CopyText(const std::u16string& s, LPWSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  int n = std::min<int>(static_cast<int>(s.size()), size - 1);
  std::copy_n(s.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

int GetClassNameW(HWND h, LPWSTR buffer, int size) {
  auto w = FindOrFail(h);
  if (!w || !w->cls) return 0;
  return CopyText(w->cls->name, buffer, size);
}

int GetWindowTextW(HWND h, LPWSTR buffer, int size) {
  auto w = FindOrFail(h);
  if (!w) {
    // The caller's buffer then holds an empty text and not stale data.
    if (buffer && size > 0) buffer[0] = 0;
    return 0;
  }
  std::lock_guard<std::mutex> lock(Desk().m);
  return CopyText(w->title, buffer, size);
}

int GetWindowTextLengthW(HWND h) {
  auto w = FindOrFail(h);
  if (!w) return 0;
  std::lock_guard<std::mutex> lock(Desk().m);
  return static_cast<int>(w->title.size());
}

BOOL SetWindowTextW(HWND h, LPCWSTR text) {
  auto w = FindOrFail(h);
  if (!w) return FALSE;
  // Goes through WM_SETTEXT, so the window's procedure can see or refuse the change. For a window
  // of another thread the call waits until that thread serves the message.
  return SendMessageW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) ? TRUE : FALSE;
}

HWND GetParent(HWND h) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLockedOrFail(h);
  if (!w) return nullptr;
  // A child answers with its parent and a popup with its owner. An overlapped window gives null
  // even if it has an owner; GetWindow with GW_OWNER reports that one.
  if (w->style & WS_CHILD) return w->parent;
  if (w->style & WS_POPUP) return w->owner;
  return nullptr;
}

HWND SetParent(HWND child, HWND parent) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(child);
  if (!w || (parent && parent != HWND_MESSAGE && !FindLocked(parent))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // A window without a parent reports the desktop, so a null result means failure.
  // GetDesktopWindow takes no lock and may be called here.
  HWND old = w->parent ? w->parent : GetDesktopWindow();
  if (w->style & WS_CHILD) {
    w->parent = parent;
  }
  return old;
}

HWND GetAncestor(HWND h, UINT flags) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(h);
  if (!w) return nullptr;
  switch (flags) {
    case GA_PARENT:
      return (w->style & WS_CHILD) ? w->parent : GetDesktopWindow();
    case GA_ROOT:
      return RootLocked(h);
    case GA_ROOTOWNER: {
      HWND r = RootLocked(h);
      // Goes from owner to owner up to a window that has none. Owners were reduced to their roots
      // when they were stored, so parent links need no further look.
      for (auto o = FindLocked(r); o && o->owner;) {
        r = o->owner;
        o = FindLocked(r);
      }
      return r;
    }
    default:
      return nullptr;
  }
}

HWND GetWindow(HWND h, UINT cmd) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLockedOrFail(h);
  if (!w) return nullptr;
  if (cmd == GW_OWNER) return w->owner;
  std::vector<HWND> siblings;
  // Top-level windows are walked in z-order, so next means lower. Children and message-only
  // windows are walked in creation order, where next means made later.
  if (IsTopLevel(*w)) {
    siblings = Desk().z;
  } else {
    for (HWND o : Desk().others) {
      auto s = FindLocked(o);
      if (s && s->parent == w->parent && s->messageOnly == w->messageOnly) siblings.push_back(o);
    }
  }
  if (cmd == GW_CHILD) {
    for (HWND o : Desk().others) {
      auto s = FindLocked(o);
      if (s && (s->style & WS_CHILD) && s->parent == h) return o;
    }
    return nullptr;
  }
  auto it = std::find(siblings.begin(), siblings.end(), h);
  if (it == siblings.end()) return nullptr;
  switch (cmd) {
    case GW_HWNDFIRST:
      return siblings.front();
    case GW_HWNDLAST:
      return siblings.back();
    case GW_HWNDNEXT:
      return (it + 1) == siblings.end() ? nullptr : *(it + 1);
    case GW_HWNDPREV:
      return it == siblings.begin() ? nullptr : *(it - 1);
    default:
      return nullptr;
  }
}

// A fixed value below the first window handle. It has no record in the map, so IsWindow does not
// accept it.
HWND GetDesktopWindow() { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x10000)); }

DWORD GetWindowThreadProcessId(HWND h, LPDWORD processId) {
  auto w = FindOrFail(h);
  if (!w) {
    if (processId) *processId = 0;
    return 0;
  }
  if (processId) *processId = w->pid;
  return w->tid;
}

namespace {
// Calls `proc` for each window of a snapshot that still exists, until it
// answers FALSE; the desktop lock is not held, so `proc` may use the API.
BOOL CallEnumProc(const std::vector<HWND>& snapshot, WNDENUMPROC proc, LPARAM l) {
  for (HWND h : snapshot)
    if (IsWindow(h) && !proc(h, l)) return FALSE;
  return TRUE;
}
}  // namespace

BOOL EnumWindows(WNDENUMPROC proc, LPARAM l) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<HWND> snapshot;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    snapshot = Desk().z;
  }
  return CallEnumProc(snapshot, proc, l);
}

BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM l) {
  if (!proc) return FALSE;
  std::vector<HWND> snapshot;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    for (HWND h : Desk().z) {
      auto w = FindLocked(h);
      if (w && w->tid == threadId) snapshot.push_back(h);
    }
  }
  // No window at all gives FALSE, the same answer as a callback that stopped the walk.
  if (snapshot.empty()) return FALSE;
  return CallEnumProc(snapshot, proc, l);
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM l) {
  if (!proc) return FALSE;
  std::vector<HWND> snapshot;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    // Holds the parent and the descendants found so far. A window whose parent is in the set joins
    // it, so grandchildren are listed as well.
    std::set<HWND> tree{parent};
    for (HWND c : Desk().others) {
      auto w = FindLocked(c);
      if (w && (w->style & WS_CHILD) && tree.count(w->parent)) {
        tree.insert(c);
        snapshot.push_back(c);
      }
    }
  }
  return CallEnumProc(snapshot, proc, l);
}

HWND FindWindowExW(HWND parent, HWND after, LPCWSTR className, LPCWSTR windowName) {
  std::lock_guard<std::mutex> lock(Desk().m);
  std::vector<HWND> list;
  if (parent == HWND_MESSAGE) {
    for (HWND h : Desk().others)
      if (auto w = FindLocked(h); w && w->messageOnly) list.push_back(h);
  } else if (!parent) {
    list = Desk().z;
  } else {
    for (HWND h : Desk().others)
      if (auto w = FindLocked(h); w && w->parent == parent && (w->style & WS_CHILD)) list.push_back(h);
  }
  // `after` is the place to resume from: windows up to and including it are skipped. If it is not
  // in the list, nothing is found.
  bool passed = after == nullptr;
  for (HWND h : list) {
    if (!passed) {
      passed = h == after;
      continue;
    }
    auto w = FindLocked(h);
    if (!w) continue;
    if (className && !IS_INTRESOURCE(className) && Lower(w->cls->name) != Lower(className)) continue;
    // Titles must match exactly, while the class name above is compared without regard to ASCII
    // case.
    if (windowName && w->title != windowName) continue;
    return h;
  }
  return nullptr;
}

// ---- placement -------------------------------------------------------------------------------

BOOL ShowWindow(HWND h, int cmd) {
  auto w = FindOrFail(h);
  if (!w) return FALSE;
  const bool was = (w->style & WS_VISIBLE) != 0;
  const bool show = cmd != SW_HIDE;
  // Sent before the style bit changes, and not at all when the window already is as asked.
  if (show != was) SendMessageW(h, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    // The handler of WM_SHOWWINDOW may have destroyed the window.
    if (!FindLocked(h)) return was;
    if (show)
      w->style |= WS_VISIBLE;
    else
      w->style &= ~static_cast<DWORD>(WS_VISIBLE);
  }
  if (!show) {
    PassActivationFrom(h);
  } else if (IsTopLevel(*w) && !w->foreign && !(w->exStyle & WS_EX_NOACTIVATE) &&
             (cmd == SW_SHOW || cmd == SW_SHOWNORMAL || cmd == SW_RESTORE || cmd == SW_SHOWMAXIMIZED)) {
    // Commands other than the four named above show the window without activating it, SW_SHOWNA
    // among them.
    Activate(h);
  }
  // Tells whether the window was visible before, not whether the call worked.
  return was ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND h) {
  if (!IsWindow(h)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Nothing is painted here, so just the handle is checked; null, which stands for all windows, is
// accepted.
BOOL InvalidateRect(HWND h, const RECT*, BOOL) { return h == nullptr || IsWindow(h); }

// First WM_WINDOWPOSCHANGING lets the procedure edit the request. The edited copy is applied under
// the lock, then the client area and activation are brought up to date. WM_WINDOWPOSCHANGED goes
// out last and so reports a finished state.
BOOL SetWindowPos(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  auto w = FindOrFail(h);
  if (!w) return FALSE;
  RECT before;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    before = w->rect;
  }
  // With the move or size left out, the struct still carries the present values, so a procedure
  // that reads it sees real numbers.
  if (flags & SWP_NOMOVE) {
    x = before.left;
    y = before.top;
  }
  if (flags & SWP_NOSIZE) {
    cx = before.right - before.left;
    cy = before.bottom - before.top;
  }
  WINDOWPOS pos{h, insertAfter, x, y, cx, cy, flags};
  if (!(flags & SWP_NOSENDCHANGING)) SendMessageW(h, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  bool resized = false, hide = false;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    if (!FindLocked(h)) return FALSE;
    // From here on `pos` counts and not the arguments, since the procedure may have changed
    // numbers, flags and insert position.
    if (!(pos.flags & SWP_NOMOVE) || !(pos.flags & SWP_NOSIZE)) {
      // Parts not being set are read from the window again, as the message may itself have moved
      // it.
      int nx = (pos.flags & SWP_NOMOVE) ? w->rect.left : pos.x;
      int ny = (pos.flags & SWP_NOMOVE) ? w->rect.top : pos.y;
      int ncx = (pos.flags & SWP_NOSIZE) ? w->rect.right - w->rect.left : std::max(0, pos.cx);
      int ncy = (pos.flags & SWP_NOSIZE) ? w->rect.bottom - w->rect.top : std::max(0, pos.cy);
      resized = ncx != before.right - before.left || ncy != before.bottom - before.top;
      w->rect = RECT{nx, ny, nx + ncx, ny + ncy};
    }
    if (!(pos.flags & SWP_NOZORDER) && IsTopLevel(*w)) ZPlaceLocked(w, pos.hwndInsertAfter);
    if (pos.flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
    if (pos.flags & SWP_HIDEWINDOW) {
      hide = (w->style & WS_VISIBLE) != 0;
      w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    }
  }
  // A plain move needs no new client area, because that is stored relative to the window's corner.
  if (resized || (pos.flags & SWP_FRAMECHANGED)) RecalcClient(h);
  if (hide) PassActivationFrom(h);
  // A no-activate window is never activated as a side effect, only on request.
  if (!(pos.flags & SWP_NOACTIVATE) && IsTopLevel(*w) && !w->foreign && (w->style & WS_VISIBLE) &&
      !(w->exStyle & WS_EX_NOACTIVATE))
    Activate(h);
  SendMessageW(h, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
  return TRUE;
}

BOOL MoveWindow(HWND h, int x, int y, int width, int height, BOOL) {
  return SetWindowPos(h, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// SWP_NOACTIVATE is not passed, so a visible top-level window is activated as well as raised.
BOOL BringWindowToTop(HWND h) { return SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); }

// Reads or converts under the desktop lock; fails with the Win32 code for a
// missing window or a null out-pointer.
template <typename F>
static BOOL WithWindowLocked(HWND h, const void* out, F f) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(h);
  if (!w || !out) {
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // `f` runs under the desktop lock, so it must keep to the Locked helpers and call no API
  // function that locks.
  f(*w);
  return TRUE;
}

BOOL GetWindowRect(HWND h, LPRECT rect) {
  return WithWindowLocked(h, rect, [&](const Wnd& w) { *rect = ScreenRectLocked(w); });
}

BOOL GetClientRect(HWND h, LPRECT rect) {
  return WithWindowLocked(h, rect, [&](const Wnd& w) {
    *rect = RECT{0, 0, w.client.right - w.client.left, w.client.bottom - w.client.top};
  });
}

BOOL ClientToScreen(HWND h, LPPOINT pt) {
  return WithWindowLocked(h, pt, [&](const Wnd& w) {
    RECT r = ScreenRectLocked(w);
    pt->x += r.left + w.client.left;
    pt->y += r.top + w.client.top;
  });
}

BOOL ScreenToClient(HWND h, LPPOINT pt) {
  // The inverse of ClientToScreen: it subtracts the same two offsets, the window's screen position
  // and its client origin.
  return WithWindowLocked(h, pt, [&](const Wnd& w) {
    RECT r = ScreenRectLocked(w);
    pt->x -= r.left + w.client.left;
    pt->y -= r.top + w.client.top;
  });
}

BOOL IsIconic(HWND h) {
  auto w = Find(h);
  return w && (w->style & WS_MINIMIZE);
}
BOOL IsZoomed(HWND h) {
  auto w = Find(h);
  return w && (w->style & WS_MAXIMIZE);
}

// ---- activation, focus, input ------------------------------------------------------------------

HWND SetActiveWindow(HWND h) {
  MyQueue();
  HWND old;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    old = Desk().active;
    auto w = FindLockedOrFail(h);
    if (!w) return nullptr;
    // A thread that is neither the window's own nor attached to it gets null and changes nothing.
    // SetForegroundWindow has no such limit.
    if (!SameInputLocked(w->tid, CurrentThreadId())) return nullptr;
  }
  Activate(h);
  return old;
}

HWND GetActiveWindow() {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(Desk().active);
  // There is one active window for the whole desktop. Threads that do not share its input see null
  // here, while GetForegroundWindow names it to everyone.
  return w && SameInputLocked(w->tid, CurrentThreadId()) ? w->h : nullptr;
}

BOOL SetForegroundWindow(HWND h) {
  auto w = FindOrFail(h);
  if (!w) return FALSE;
  // Activation belongs to top-level windows, so a child stands for its root.
  HWND root = GetAncestor(h, GA_ROOT);
  Activate(root ? root : h);
  return TRUE;
}

HWND GetForegroundWindow() {
  std::lock_guard<std::mutex> lock(Desk().m);
  return FindLocked(Desk().active) ? Desk().active : nullptr;
}

HWND SetFocus(HWND h) {
  MyQueue();
  HWND old, root = nullptr;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    old = Desk().focus;
    if (h) {
      auto w = FindLockedOrFail(h);
      if (!w) return nullptr;
      if (!SameInputLocked(w->tid, CurrentThreadId())) return nullptr;
      root = RootLocked(h);
    }
  }
  // Activation comes first. Activate may put the focus on the root, and the assignment below then
  // has the last word.
  if (root && GetForegroundWindow() != root) Activate(root);
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    Desk().focus = h;
  }
  if (old && old != h) Deliver(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(h), 0);
  if (h && old != h) Deliver(h, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetFocus() {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(Desk().focus);
  return w && SameInputLocked(w->tid, CurrentThreadId()) ? w->h : nullptr;
}

BOOL AttachThreadInput(DWORD attach, DWORD attachTo, BOOL doAttach) {
  MyQueue();
  {
    std::lock_guard<std::mutex> lock(KernelMutex());
    if (attach == attachTo || !QueueOfLocked(attach) || !QueueOfLocked(attachTo)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  // The kernel mutex was released at the end of the block above. Taking this one while holding it
  // would reverse the permitted lock order.
  std::lock_guard<std::mutex> lock(Desk().m);
  if (doAttach) {
    Desk().attached.insert({attach, attachTo});
    return TRUE;
  }
  // Detaching works whichever way round the pair was attached, so both orders are erased and the
  // counts added.
  bool removed = Desk().attached.erase({attach, attachTo}) + Desk().attached.erase({attachTo, attach}) > 0;
  if (!removed) SetLastError(ERROR_INVALID_PARAMETER);
  return removed ? TRUE : FALSE;
}

HWND SetCapture(HWND h) {
  std::lock_guard<std::mutex> lock(Desk().m);
  HWND old = Desk().capture;
  // A handle that is not a window, null included, gives up the capture.
  Desk().capture = FindLocked(h) ? h : nullptr;
  return old;
}

BOOL ReleaseCapture() {
  std::lock_guard<std::mutex> lock(Desk().m);
  Desk().capture = nullptr;
  return TRUE;
}

HWND GetCapture() {
  std::lock_guard<std::mutex> lock(Desk().m);
  return Desk().capture;
}

UINT SendInput(UINT count, LPINPUT inputs, int size) {
  if (!inputs || size != static_cast<int>(sizeof(INPUT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT done = 0;
  for (UINT i = 0; i < count; ++i) {
    if (inputs[i].type == INPUT_MOUSE) {
      DeliverMouseInput(inputs[i].mi);
      ++done;
      continue;
    }
    // Other kinds of input are counted as sent and have no effect.
    if (inputs[i].type != INPUT_KEYBOARD) {
      ++done;
      continue;
    }
    const KEYBDINPUT& k = inputs[i].ki;
    const bool up = (k.dwFlags & KEYEVENTF_KEYUP) != 0;
    const WORD vk = k.wVk;
    // One lock from the state change to the post, so that keys sent from
    // several threads arrive in the order of the state they report.
    std::lock_guard<std::mutex> lock(Desk().m);
    HWND target;
    bool alt;
    bool ctrl;
    {
      // Either Alt key also sets and clears VK_MENU, the general key that the rest of the code
      // asks about.
      const bool isAlt = vk == VK_MENU || vk == VK_LMENU || vk == VK_RMENU;
      if (isAlt) {
        if (up)
          Desk().keysDown.erase(VK_MENU);
        else
          Desk().keysDown.insert(VK_MENU);
      }
      if (up)
        Desk().keysDown.erase(vk);
      else
        Desk().keysDown.insert(vk);
      // A released Alt has just left the set, but its own key-up is still a system key, hence the
      // second term.
      alt = Desk().keysDown.count(VK_MENU) > 0 || (isAlt && up);
      // Releasing Alt after a combination (Alt+F4) is a plain key-up; only a
      // lone Alt press ends as a system key.
      if (isAlt && !up) Desk().altCombined = false;
      if (!isAlt && !up && alt) Desk().altCombined = true;
      if (isAlt && up && Desk().altCombined) alt = false;
      // Keys go to the focus window, or to the active window when no live window has the focus.
      target = FindLocked(Desk().focus) ? Desk().focus : (FindLocked(Desk().active) ? Desk().active : nullptr);
      ctrl = Desk().keysDown.count(VK_CONTROL) > 0;
    }
    // Alt+F4 runs like this: Alt down and F4 down are WM_SYSKEYDOWN, F4 up is WM_SYSKEYUP, and Alt
    // up is a plain WM_KEYUP because altCombined was set. With Ctrl held, the plain messages are
    // used throughout.
    const UINT msg = (alt && !ctrl) ? (up ? WM_SYSKEYUP : WM_SYSKEYDOWN) : (up ? WM_KEYUP : WM_KEYDOWN);
    // The low word is a repeat count of 1 and bits 16 to 23 hold the scan code. Bit 29 is added
    // for Alt, bits 30 and 31 for a release.
    LPARAM lp = 1 | (static_cast<LPARAM>(k.wScan & 0xFF) << 16);
    if (alt) lp |= (1 << 29);
    if (up) lp |= static_cast<LPARAM>(0xC0000000u);
    Desk().input.push_back({target, msg, vk});
    if (auto w = target ? FindLocked(target) : nullptr; w && !w->foreign)
      PostInputToThread(w->tid, MSG{target, msg, vk, lp, NowMs(), {0, 0}}, Desk().keysDown);
    ++done;
  }
  return done;
}

BOOL GetCursorPos(LPPOINT pt) {
  if (!pt) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Desk().m);
  *pt = Desk().cursor;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  std::lock_guard<std::mutex> lock(Desk().m);
  MoveCursorLocked(x, y);
  // Placing the cursor reports a move just as mouse motion does.
  PostMouseMessageLocked(WM_MOUSEMOVE);
  return TRUE;
}

HWND WindowFromPoint(POINT pt) {
  std::lock_guard<std::mutex> lock(Desk().m);
  return WindowFromPointLocked(pt);
}

short GetKeyState(int vk) {
  auto q = MyQueue();
  std::lock_guard<std::mutex> lock(KernelMutex());
  // The top bit makes the short negative, so callers test for < 0. This is the state as of the
  // last input message the thread retrieved; GetAsyncKeyState reads the live state.
  return q->keys.count(vk) ? static_cast<short>(0x8000) : 0;
}

short GetAsyncKeyState(int vk) {
  std::lock_guard<std::mutex> lock(Desk().m);
  return Desk().keysDown.count(vk) ? static_cast<short>(0x8000) : 0;
}

// ---- message queues -------------------------------------------------------------------------------

BOOL GetMessageW(LPMSG msg, HWND h, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto q = MyQueue();
  Filter f = MakeFilter(h, filterMin, filterMax);
  for (;;) {
    // Messages sent by other threads run here, inside the receiver's own retrieval. They are not
    // handed to the caller.
    ProcessSent(q);
    {
      std::lock_guard<std::mutex> lock(KernelMutex());
      if (TakePostedLocked(*q, f, true, msg)) {
        q->changed = false;
        // FALSE stands for WM_QUIT and -1 for an error, so a loop should test the result for > 0.
        return msg->message == WM_QUIT ? FALSE : TRUE;
      }
    }
    // Also ends for a sent message, which matches no filter; the next round serves it and then
    // waits again.
    WaitForObjects(0, nullptr, false, INFINITE, [&] { return !q->sent.empty() || HasPostedLocked(*q, f); });
  }
}

BOOL PeekMessageW(LPMSG msg, HWND h, UINT filterMin, UINT filterMax, UINT remove) {
  auto q = MyQueue();
  Filter f = MakeFilter(h, filterMin, filterMax);
  ProcessSent(q);
  std::lock_guard<std::mutex> lock(KernelMutex());
  // Looking counts, even when nothing matches. WaitMessage then sleeps until something new
  // arrives, although older messages may still be queued.
  q->changed = false;
  return TakePostedLocked(*q, f, (remove & PM_REMOVE) != 0, msg) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
  WPARAM vk = msg->wParam;
  WPARAM ch = 0;
  // Ctrl together with Alt does not count as Ctrl here, so such a combination yields no control
  // character.
  const bool ctrl = GetKeyState(VK_CONTROL) < 0 && GetKeyState(VK_MENU) >= 0;
  // Ctrl+C gives 'C' - 'A' + 1 = 3. Letters without Shift become lower case, while digits stay
  // digits whatever Shift does.
  if (ctrl && vk >= 'A' && vk <= 'Z')
    ch = vk - 'A' + 1;  // Ctrl+letter is a control character
  else if (ctrl && vk >= '0' && vk <= '9')
    ch = 0;
  else if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9'))
    ch = (vk >= 'A' && vk <= 'Z' && GetKeyState(VK_SHIFT) >= 0) ? vk - 'A' + 'a' : vk;
  else if (vk == VK_SPACE || vk == VK_RETURN || vk == VK_ESCAPE || vk == VK_BACK || vk == VK_TAB)
    ch = vk;
  if (!ch) return FALSE;
  auto w = Find(msg->hwnd);
  if (!w) return FALSE;
  // The character joins the posted messages, which are retrieved before input still waiting in the
  // queue.
  PostToThread(w->tid, msg->hwnd, msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR, ch, msg->lParam);
  return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  auto w = Find(msg->hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A procedure runs on the thread that made its window, so another thread may not dispatch for
  // it.
  if (w->tid != CurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessageW(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // A post without a window becomes a message to the calling thread.
  if (!h) return PostThreadMessageW(CurrentThreadId(), msg, w, l);
  if (h == HWND_BROADCAST) {
    std::vector<HWND> all;
    {
      std::lock_guard<std::mutex> lock(Desk().m);
      all = AppTopLevelsLocked();
    }
    for (HWND t : all) PostMessageW(t, msg, w, l);
    return TRUE;
  }
  auto wnd = FindOrFail(h);
  if (!wnd) return FALSE;
  // Posting to a foreign window succeeds and has no further effect.
  if (wnd->foreign) return TRUE;
  if (!PostToThread(wnd->tid, h, msg, w, l)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM w, LPARAM l) {
  // A thread can make a queue for itself here but not for others. Posting to a thread that has
  // none fails.
  if (threadId == CurrentThreadId()) MyQueue();
  if (!PostToThread(threadId, nullptr, msg, w, l)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  auto q = MyQueue();
  std::lock_guard<std::mutex> lock(KernelMutex());
  // Sets the flag, so a second call before retrieval replaces the exit code and does not produce a
  // second WM_QUIT.
  q->quit = true;
  q->quitCode = exitCode;
  q->changed = true;
  NotifyKernelChangeLocked();
}

LRESULT SendMessageW(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (h == HWND_BROADCAST) {
    // A broadcast is posted and not sent: it returns at once, and there are no answers to collect.
    PostMessageW(h, msg, w, l);
    return 0;
  }
  auto wnd = FindOrFail(h);
  if (!wnd) return 0;
  if (wnd->foreign) return 0;
  // On the window's own thread a send is a direct call that passes by the queue and whatever waits
  // in it.
  if (wnd->tid == CurrentThreadId()) return CallProc(h, msg, w, l);
  LRESULT r = 0;
  // If the window or its thread goes away, r keeps its 0.
  CrossSend(wnd->tid, h, msg, w, l, INFINITE, false, &r);
  return r;
}

LRESULT SendMessageTimeoutW(HWND h, UINT msg, WPARAM w, LPARAM l, UINT, UINT timeout, PDWORD_PTR result) {
  if (result) *result = 0;
  auto wnd = FindOrFail(h);
  if (!wnd) return 0;
  if (wnd->foreign) return 1;
  LRESULT r = 0;
  // The time-out applies to other threads; a direct call runs as long as the procedure takes. The
  // return value tells of delivery, and the procedure's answer goes into *result.
  if (wnd->tid == CurrentThreadId()) {
    r = CallProc(h, msg, w, l);
  } else if (!CrossSend(wnd->tid, h, msg, w, l, timeout, false, &r)) {
    return 0;
  }
  if (result) *result = static_cast<DWORD_PTR>(r);
  return 1;
}

BOOL SendNotifyMessageW(HWND h, UINT msg, WPARAM w, LPARAM l) {
  auto wnd = FindOrFail(h);
  if (!wnd) return FALSE;
  if (wnd->foreign) return TRUE;
  if (wnd->tid == CurrentThreadId()) {
    CallProc(h, msg, w, l);
    return TRUE;
  }
  return CrossSend(wnd->tid, h, msg, w, l, INFINITE, true, nullptr) ? TRUE : FALSE;
}

BOOL InSendMessage() { return t_state.inSend > 0; }

BOOL WaitMessage() {
  auto q = MyQueue();
  // Having served a sent message counts as the event that was waited for.
  if (ProcessSent(q) > 0) return TRUE;
  WaitForObjects(0, nullptr, false, INFINITE, [&] { return !q->sent.empty() || q->changed; });
  ProcessSent(q);
  return TRUE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask) {
  auto q = MyQueue();
  const bool sends = (wakeMask & QS_SENDMESSAGE) != 0;
  // Any wake bit besides QS_SENDMESSAGE stands for posted messages and input alike. They wake
  // through `changed`, so messages that a PeekMessageW has seen and left behind do not end the
  // wait.
  const bool posts = (wakeMask & ~static_cast<DWORD>(QS_SENDMESSAGE)) != 0;
  return WaitForObjects(count, handles, waitAll != FALSE, milliseconds,
                        [&] { return (sends && !q->sent.empty()) || (posts && q->changed); });
}

DWORD GetQueueStatus(UINT flags) {
  auto q = MyQueue();
  std::lock_guard<std::mutex> lock(KernelMutex());
  DWORD now = 0;
  // With one new posted message and flags QS_POSTMESSAGE, which is 8, the first call returns
  // 0x00080008 and the next 0x00080000.
  if (!q->posted.empty() || q->quit) now |= QS_POSTMESSAGE;
  if (!q->input.empty()) now |= QS_KEY;
  if (!q->sent.empty()) now |= QS_SENDMESSAGE;
  // High word: what the queue holds; low word: what arrived since the last
  // look (a waiting sent message is always new). The look counts as one.
  DWORD fresh = (q->changed ? (now & (QS_POSTMESSAGE | QS_KEY)) : 0) | (now & QS_SENDMESSAGE);
  q->changed = false;
  return ((now & flags) << 16) | (fresh & flags);
}

UINT RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(Desk().m);
  auto key = Lower(name);
  auto it = Desk().registeredMessages.find(key);
  if (it != Desk().registeredMessages.end()) return it->second;
  // The same name gives the same number to each caller. The first name gets 0xC000, the next one
  // 0xC001.
  return Desk().registeredMessages[key] = Desk().nextMessage++;
}

// ---- dialogs ----------------------------------------------------------------------------------------

namespace {

// Skips one template field: 0x0000 (none), 0xFFFF + ordinal, or a string.
const WORD* SkipField(const WORD* p) {
  // Returns the address after the field. An ordinal takes two words, and a string ends after its
  // zero.
  if (*p == 0) return p + 1;
  if (*p == 0xFFFF) return p + 2;
  while (*p) ++p;
  return p + 1;
}

}  // namespace

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW tmpl, HWND parent, DLGPROC proc, LPARAM param) {
  MyQueue();
  if (!tmpl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (parent && !IsWindow(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  EnsureDialogClass();
  // The variable part follows the fixed header: menu, class, then the title. Each field must be
  // passed to find the next.
  const WORD* p = reinterpret_cast<const WORD*>(tmpl + 1);
  p = SkipField(p);  // menu
  p = SkipField(p);  // class
  std::u16string title(reinterpret_cast<const char16_t*>(p));
  const DWORD style = tmpl->style;
  // Dialog units of the default dialog font: 6 x 13 pixels per 4 x 8 units.
  int cx = tmpl->cx * 6 / 4, cy = tmpl->cy * 13 / 8;
  // Integer arithmetic: a dialog of 200 by 100 units becomes 300 by 162 pixels.
  int x = tmpl->x * 6 / 4, y = tmpl->y * 13 / 8;
  HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr;
  t_pendingDialogProc = proc;
  // Created hidden, so that WM_INITDIALOG can fill the dialog before it is shown.
  HWND dlg = CreateWindowExW(tmpl->dwExtendedStyle, kDialogClass, title.c_str(), style & ~static_cast<DWORD>(WS_VISIBLE),
                             x, y, cx, cy, owner, nullptr, instance, nullptr);
  t_pendingDialogProc = nullptr;
  if (!dlg) return -1;
  if (style & DS_CENTER) {
    RECT around{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (owner) GetWindowRect(owner, &around);
    // With an owner from 100 to 900 and a dialog 300 wide, nx is 100 + (800 - 300) / 2 = 350.
    // Without an owner the screen is used.
    int nx = around.left + ((around.right - around.left) - cx) / 2;
    int ny = around.top + ((around.bottom - around.top) - cy) / 2;
    SetWindowPos(dlg, nullptr, nx, ny, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Goes out while the owner is still enabled. If the procedure calls EndDialog here, the dialog
  // is neither shown nor run, and the code is returned.
  SendMessageW(dlg, WM_INITDIALOG, 0, param);
  bool ownerDisabled = false;
  // Remembers whether this call did the disabling, so an owner that was disabled before stays that
  // way afterwards.
  if (owner && IsWindow(owner) && IsWindowEnabled(owner)) {
    EnableWindow(owner, FALSE);
    ownerDisabled = true;
  }
  auto ended = [dlg]() {
    auto w = Find(dlg);
    return !w || w->ended;
  };
  if (!ended()) ShowWindow(dlg, SW_SHOWNORMAL);
  MSG m{};
  bool quit = false;
  // The loop serves all windows of the thread, not just the dialog. It ends with EndDialog, with
  // the dialog's destruction, with WM_QUIT or with an error.
  while (!ended()) {
    BOOL r = GetMessageW(&m, nullptr, 0, 0);
    if (r == 0) {
      quit = true;
      break;
    }
    if (r < 0) break;
    if (!IsDialogMessageW(dlg, &m)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  INT_PTR code = 0;
  if (auto w = Find(dlg)) code = w->ended ? w->endCode.load() : 0;
  // Has to come before DestroyWindow: activation passes from the dialog to its owner, and a
  // disabled owner would not get it.
  if (ownerDisabled && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (IsWindow(dlg)) DestroyWindow(dlg);
  // This loop has taken the WM_QUIT, so it is set again for the loop outside.
  if (quit) PostQuitMessage(static_cast<int>(m.wParam));
  return code;
}

// Marks the dialog as ended and stores the code. The window itself is destroyed by the modal loop,
// so it is still valid when this returns.
BOOL EndDialog(HWND h, INT_PTR result) {
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    auto w = FindLockedOrFail(h);
    if (!w) return FALSE;
    if (!w->isDialog) {
      SetLastError(ERROR_WINDOW_NOT_DIALOG);
      return FALSE;
    }
    w->ended = true;
    w->endCode = result;
  }
  // Wakes the modal loop when the dialog ended inside a sent message.
  PostMessageW(h, WM_NULL, 0, 0);
  return TRUE;
}

// The class procedure of dialogs. It asks the dialog procedure first and falls back to default
// handling when that returns FALSE. A handled message is answered with msgResult, except for the
// two whose return value is itself the answer.
LRESULT DefDlgProcW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  DLGPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    auto w = FindLocked(h);
    if (!w) return 0;
    proc = w->dlgProc;
    // Cleared so that the result of an earlier message is not returned for this one.
    w->msgResult = 0;
  }
  INT_PTR handled = proc ? proc(h, msg, wp, lp) : FALSE;
  if (handled) {
    switch (msg) {
      case WM_INITDIALOG:
      case WM_GETDLGCODE:
        return handled;
      default: {
        std::lock_guard<std::mutex> lock(Desk().m);
        auto w = FindLocked(h);
        return w ? w->msgResult : 0;
      }
    }
  }
  switch (msg) {
    case WM_INITDIALOG:
      return FALSE;
    case WM_CLOSE:
      // Closing turns into a cancel command, which leaves it to the dialog procedure to call
      // EndDialog.
      PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
      return 0;
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

// TRUE means that the message is used up, including the case where it was dispatched here, so the
// caller must not dispatch it again. Messages for windows outside the dialog return FALSE.
BOOL IsDialogMessageW(HWND dialog, LPMSG msg) {
  if (!msg || !dialog || !msg->hwnd) return FALSE;
  if (msg->hwnd != dialog && GetAncestor(msg->hwnd, GA_ROOT) != dialog) return FALSE;
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) {
    SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    return TRUE;
  }
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
    SendMessageW(dialog, WM_COMMAND, IDOK, 0);
    return TRUE;
  }
  // Swallows the characters of the two keys that act as Cancel and OK above.
  if (msg->message == WM_CHAR && (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN)) return TRUE;
  TranslateMessage(msg);
  DispatchMessageW(msg);
  return TRUE;
}

// ---- screen, monitors, DPI ------------------------------------------------------------------------------

int GetSystemMetrics(int index) {
  // Takes the desktop lock, so it must not be called by code that already holds it.
  std::lock_guard<std::mutex> lock(Desk().m);
  const int w = Desk().screenW, h = Desk().screenH;
  switch (index) {
    case SM_CXSCREEN:
    case SM_CXVIRTUALSCREEN:
      return w;
    case SM_CYSCREEN:
    case SM_CYVIRTUALSCREEN:
      return h;
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN:
      return 0;
    case SM_CYCAPTION:
      return kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER:
      return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
      return 3;
    case SM_CXSIZEFRAME:
    case SM_CYSIZEFRAME:
      return 4;
    case SM_CXPADDEDBORDER:
      return 4;
    case SM_CXMIN:
    case SM_CXMINTRACK:
      return 136;
    case SM_CYMIN:
    case SM_CYMINTRACK:
      return 39;
    case SM_CXMAXTRACK:
      // The screen plus a frame on both sides: 1920 + 2 * 8 = 1936.
      return w + 2 * kFrame;
    case SM_CYMAXTRACK:
      return h + 2 * kFrame;
    case SM_CMONITORS:
      return 1;
    default:
      return 0;
  }
}

namespace {
// The one monitor has a fixed handle that is compared by value and points to nothing.
HMONITOR PrimaryMonitor() { return reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(0x10001)); }
}  // namespace

HMONITOR MonitorFromWindow(HWND h, DWORD flags) {
  if (!IsWindow(h) && flags == MONITOR_DEFAULTTONULL) return nullptr;
  return PrimaryMonitor();
}

HMONITOR MonitorFromPoint(POINT pt, DWORD flags) {
  if (flags == MONITOR_DEFAULTTONULL &&
      (pt.x < 0 || pt.y < 0 || pt.x >= GetSystemMetrics(SM_CXSCREEN) || pt.y >= GetSystemMetrics(SM_CYSCREEN)))
    return nullptr;
  return PrimaryMonitor();
}

BOOL GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
  // A larger cbSize is accepted, as with the extended form of the struct; the fields beyond
  // MONITORINFO are not written.
  if (monitor != PrimaryMonitor() || !info || info->cbSize < sizeof(MONITORINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  info->rcMonitor = RECT{0, 0, w, h};
  // A screen 1080 high has a work area of 1032. One of 48 or less has no room for the bar and
  // keeps its full height.
  info->rcWork = RECT{0, 0, w, h > 48 ? h - 48 : h};  // a task bar along the bottom
  info->dwFlags = MONITORINFOF_PRIMARY;
  return TRUE;
}

UINT GetDpiForWindow(HWND h) {
  if (!IsWindow(h)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return GetDpiForSystem();
}

UINT GetDpiForSystem() {
  std::lock_guard<std::mutex> lock(Desk().m);
  return Desk().dpi;
}

void OutputDebugStringW(LPCWSTR text) {
  if (!text) return;
  std::u16string s(text);
  std::string out;
  // The first call measures, the second converts. An explicit length leaves the terminator out,
  // and std::string supplies its own.
  int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  out.resize(static_cast<size_t>(std::max(0, n)));
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  OutputDebugStringA(out.c_str());
}

void OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(Desk().m);
  auto& d = Desk().debug;
  d.emplace_back(text);
  // Keeps the newest 256 entries and drops the oldest.
  if (d.size() > 256) d.erase(d.begin());
}

// ---- test view -------------------------------------------------------------------------------------------

namespace qeltest::platform {

// A copy of the state at one moment: top-level windows from the top down, then children and
// message-only windows in creation order.
std::vector<WindowInfo> Windows() {
  std::lock_guard<std::mutex> lock(Desk().m);
  std::vector<WindowInfo> r;
  auto add = [&](HWND h) {
    auto w = FindLocked(h);
    if (!w) return;
    r.push_back(WindowInfo{w->h, w->tid, w->pid, w->cls ? w->cls->name : u"", w->title, w->style, w->exStyle,
                           ScreenRectLocked(*w), w->owner, w->parent, w->messageOnly, w->foreign});
  };
  for (HWND h : Desk().z) add(h);
  for (HWND h : Desk().others) add(h);
  return r;
}

std::vector<HWND> ZOrder() {
  std::lock_guard<std::mutex> lock(Desk().m);
  return Desk().z;
}

bool IsAbove(HWND upper, HWND lower) {
  std::lock_guard<std::mutex> lock(Desk().m);
  int a = ZIndexLocked(upper), b = ZIndexLocked(lower);
  // False when either window is not in the z-order, so children do not count as above or below
  // anything.
  return a >= 0 && b >= 0 && a < b;
}

// The class record stays out of the registry, so windows cannot be created from it. The window
// enters at the top of the ordinary band without messages or activation; use SetForegroundWindow
// to make it active.
HWND AddForeignWindow(const RECT& rect, const std::u16string& title, DWORD style, const std::u16string& className) {
  auto w = std::make_shared<Wnd>();
  auto cls = std::make_shared<ClassRec>();
  cls->name = className;
  std::lock_guard<std::mutex> lock(Desk().m);
  w->h = reinterpret_cast<HWND>(Desk().next);
  Desk().next += 0x10;
  w->foreign = true;
  w->tid = Desk().nextForeignTid++;
  w->pid = kForeignPidBase + (w->tid & 0xFFFF);
  w->cls = cls;
  w->style = style;
  w->rect = rect;
  w->client = RECT{0, 0, rect.right - rect.left, rect.bottom - rect.top};
  w->title = title;
  Desk().windows[reinterpret_cast<std::uintptr_t>(w->h)] = w;
  auto& z = Desk().z;
  z.insert(z.begin() + BandStartLocked(false), w->h);
  return w->h;
}

void RemoveForeignWindow(HWND h) {
  std::lock_guard<std::mutex> lock(Desk().m);
  auto w = FindLocked(h);
  if (!w || !w->foreign) return;
  ZRemoveLocked(h);
  if (Desk().active == h) Desk().active = nullptr;
  Desk().windows.erase(reinterpret_cast<std::uintptr_t>(h));
}

size_t PostedMessageCount(DWORD threadId) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  auto q = QueueOfLocked(threadId);
  // Leaves out sent messages and the quit flag. A thread without a queue counts as empty.
  return q ? q->posted.size() + q->input.size() : 0;
}

bool DrainPostedMessages(DWORD threadId, DWORD timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> lock(KernelMutex());
    q = QueueOfLocked(threadId);
  }
  if (!q) return true;
  // The queue drains, then a send is served at the thread's next retrieval,
  // which comes only after the last posted message was dispatched.
  auto remaining = [&] {
    // Both waits share one deadline, so the second gets what the first has left over, down to 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0u;
  };
  if (WaitForObjects(0, nullptr, false, remaining(), [&] { return (q->posted.empty() && q->input.empty()) || !q->alive; }) ==
      static_cast<DWORD>(WAIT_TIMEOUT))
    return false;
  HWND any = nullptr;
  {
    std::lock_guard<std::mutex> lock(Desk().m);
    for (auto& [id, w] : Desk().windows)
      if (w->tid == threadId && !w->foreign) {
        any = w->h;
        break;
      }
  }
  // Without a window there is nothing to send to, and the empty queue has to do as the answer.
  if (!any) return true;
  // If the window disappeared while the send was under way, the thread was still busy with its
  // messages, and that counts as drained.
  return CrossSend(threadId, any, WM_NULL, 0, 0, remaining(), false, nullptr) || !IsWindow(any);
}

std::vector<InputEvent> LastInput() {
  std::lock_guard<std::mutex> lock(Desk().m);
  return Desk().input;
}

UINT PressKey(WORD vk, bool alt) {
  // Room for the longest sequence: Alt down, key down, key up, Alt up. The return value is 4 with
  // Alt and 2 without.
  INPUT keys[4] = {};
  UINT n = 0;
  auto add = [&](WORD key, DWORD flags) {
    keys[n].type = INPUT_KEYBOARD;
    keys[n].ki = KEYBDINPUT{key, 0, flags, 0, 0};
    ++n;
  };
  if (alt) add(VK_MENU, 0);
  add(vk, 0);
  add(vk, KEYEVENTF_KEYUP);
  if (alt) add(VK_MENU, KEYEVENTF_KEYUP);
  return SendInput(n, keys, sizeof(INPUT));
}

UINT SendMouse(DWORD flags, LONG dx, LONG dy) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi = MOUSEINPUT{dx, dy, 0, flags, 0, 0};
  return SendInput(1, &in, sizeof(INPUT));
}

// Resets the log, the keys, the cursor and each thread's key state. Messages already queued stay.
// The kernel mutex is taken inside the desktop lock, which is the permitted order.
void ClearInput() {
  std::lock_guard<std::mutex> lock(Desk().m);
  Desk().input.clear();
  Desk().keysDown.clear();
  Desk().cursor = POINT{0, 0};
  std::lock_guard<std::mutex> queues(KernelMutex());
  for (auto& [tid, q] : Queues()) q->keys.clear();
}

void SetScreenSize(int width, int height) {
  std::lock_guard<std::mutex> lock(Desk().m);
  // Existing windows and the cursor stay where they are; the new size counts for later calls.
  Desk().screenW = width;
  Desk().screenH = height;
}

void SetDpi(UINT dpi) {
  std::lock_guard<std::mutex> lock(Desk().m);
  Desk().dpi = dpi;
}

std::vector<std::string> DebugOutput() {
  std::lock_guard<std::mutex> lock(Desk().m);
  return Desk().debug;
}

void ClearDebugOutput() {
  std::lock_guard<std::mutex> lock(Desk().m);
  Desk().debug.clear();
}

}  // namespace qeltest::platform
