/*
 * Finds the thread that owns the host process's user interface and runs work on it synchronously
 * for callers on other threads. The thread comes from the window given to Initialize or from
 * scoring the visible windows of the process. Work travels through a message-only window that this
 * thread must own; a caller elsewhere gets it created there by briefly replacing the procedure of
 * an existing window. RunOnUIThread lists each request in pending_ and sends its address, and the
 * window procedure runs it only if it is listed. Shutdown takes the same lock as window creation,
 * so the two cannot overlap.
 */
#include "core/host/QelUIThreadManager.h"

#include <climits>
#include <cstdint>
#include <string>

#include "core/runtime/Logger.h"

namespace Tessaron::QELDesktopSDK {

namespace {

const char16_t kDispatchClass[] = u"QEL_SDK_UI_DISPATCH_V1";
const char16_t* const kSplashClasses[] = {u"QoSplashWindowClass"};

// Process-wide state.
std::atomic<bool> g_classRegistered{false};
// Allows one bootstrap at a time, as the two globals below have room for a single target window
// and its procedure.
std::mutex g_dispatchLock;  // held for the whole of EnsureDispatchWindow
std::atomic<HWND> g_bootstrapTarget{nullptr};
std::atomic<WNDPROC> g_bootstrapPrevious{nullptr};

// Handed to the enumeration callbacks through LPARAM. bestScore starts at INT_MIN so that the
// first candidate is accepted even with a negative score.
struct ScoreContext {
  DWORD pid = 0;
  bool threadScoring = false;
  HWND best = nullptr;
  DWORD bestThread = 0;
  int bestScore = INT_MIN;
  HWND splash = nullptr;
  DWORD splashThread = 0;
};

// Folds only A to Z, which is enough for the plain ASCII words searched for; a title longer than
// the buffer is cut.
std::u16string LowerTitle(HWND h) {
  char16_t buffer[512] = {0};
  int n = GetWindowTextW(h, buffer, 512);
  std::u16string t(buffer, static_cast<size_t>(n > 0 ? n : 0));
  for (auto& c : t)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return t;
}

// The filters both enumerations share; fills the rectangle when they pass.
bool Eligible(HWND h, DWORD pid, RECT* r) {
  DWORD owner = 0;
  GetWindowThreadProcessId(h, &owner);
  if (owner != pid) return false;
  if (GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD) return false;
  // GetParent also returns the owner of a popup, so owned dialogs are dropped here as well as
  // children.
  if (GetParent(h)) return false;
  if (!IsWindowVisible(h)) return false;
  if (!GetWindowRect(h, r)) return false;
  return r->right - r->left >= QelUIThreadManager::kSmallestSide &&
         r->bottom - r->top >= QelUIThreadManager::kSmallestSide;
}

// One point per 1000 square pixels plus bonuses: a 1920x1080 window gives 2073, and a matching
// title and a full frame raise it to 2423. The area is taken in 64 bits so the product cannot
// overflow. Size can outweigh both bonuses.
int Score(HWND h, const RECT& r) {
  const std::int64_t area = static_cast<std::int64_t>(r.right - r.left) * (r.bottom - r.top);
  int score = static_cast<int>(area / 1000);
  const std::u16string title = LowerTitle(h);
  if (title.find(u"tessaron") != std::u16string::npos || title.find(u"quarnix") != std::u16string::npos)
    score += 150;
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_STYLE));
  // WS_OVERLAPPEDWINDOW combines several style bits, and all must be present, so a borderless
  // window gets no bonus.
  if ((style & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW) score += 200;
  return score;
}

void Consider(ScoreContext* ctx, HWND h, int score) {
  // On a tie the window enumerated first stays.
  if (score > ctx->bestScore) {
    ctx->bestScore = score;
    ctx->best = h;
    ctx->bestThread = GetWindowThreadProcessId(h, nullptr);
  }
}

BOOL CALLBACK ScoreTopLevel(HWND h, LPARAM param) {
  auto* ctx = reinterpret_cast<ScoreContext*>(param);
  RECT r{};
  if (!Eligible(h, ctx->pid, &r)) return TRUE;
  // A splash window is noted separately and does not compete for best, however large it is; the
  // first one found is kept.
  if (QelUIThreadManager::IsSplashWindow(h)) {
    if (!ctx->splash) {
      ctx->splash = h;
      ctx->splashThread = GetWindowThreadProcessId(h, nullptr);
    }
    return TRUE;
  }
  Consider(ctx, h, Score(h, r));
  return TRUE;
}

BOOL CALLBACK ScoreThreadWindow(HWND h, LPARAM param) {
  auto* ctx = reinterpret_cast<ScoreContext*>(param);
  RECT r{};
  if (!Eligible(h, ctx->pid, &r)) return TRUE;
  if (GetAncestor(h, GA_ROOT) != h) return TRUE;
  int score = Score(h, r);
  // Here a splash still competes, but far behind: one of 1920x1080 drops from 2073 to -2927, below
  // any ordinary window. FindProductUIThread discards it if it wins anyway.
  if (QelUIThreadManager::IsSplashWindow(h)) score -= 5000;
  Consider(ctx, h, score);
  return TRUE;
}

}  // namespace

QelUIThreadManager* QelUIThreadManager::GetInstance(int mode) {
  return GetSingleton<QelUIThreadManager>(mode, "QelUIThreadManager", 19);
}

// False also covers a null or dead handle and an unreadable class name, so callers that need a
// live window test IsWindow themselves.
bool QelUIThreadManager::IsSplashWindow(HWND window) {
  if (!window || !IsWindow(window)) return false;
  char16_t name[256] = {0};
  int n = GetClassNameW(window, name, 256);
  if (n <= 0) return false;
  std::u16string cls(name, static_cast<size_t>(n));
  for (const char16_t* splash : kSplashClasses)
    if (cls == splash) return true;
  return false;
}

bool QelUIThreadManager::Initialize(HWND window) {
  if (mainWindow_.load()) {
    QEL_LOG_INFO("QelUIThreadManager::Initialize: Parent window already cached");
    return true;
  }
  // No window is not an error; the thread is then looked for when a dispatch window is first
  // needed.
  if (!window) return true;
  if (!IsWindow(window)) {
    QEL_LOG_ERROR("QelUIThreadManager::Initialize: parent HWND invalid");
    return false;
  }
  if (IsSplashWindow(window)) {
    // The splash's thread is worth keeping, but its handle is left out so that a later call can
    // still cache the real main window.
    if (DWORD tid = GetWindowThreadProcessId(window, nullptr)) productThread_.store(tid);
    QEL_LOG_INFO("QelUIThreadManager::Initialize: parent is Quarnix splash; thread id cached, HWND not cached");
    return true;
  }
  mainWindow_.store(window);
  productThread_.store(GetWindowThreadProcessId(window, nullptr));
  QEL_LOG_INFO("QelUIThreadManager::Initialize: parent HWND cached");
  return true;
}

// Works in two passes: the whole process to choose the thread, then that thread's windows to fill
// in a main window. It also returns true when this search finds nothing but a thread id is known
// from before.
bool QelUIThreadManager::FindProductUIThread() {
  ScoreContext top;
  top.pid = GetCurrentProcessId();
  EnumWindows(&ScoreTopLevel, reinterpret_cast<LPARAM>(&top));
  if (top.best) {
    // An ordinary window's thread replaces any id cached earlier, while a splash's thread is used
    // only when no ordinary window was found.
    productThread_.store(top.bestThread);
    if (!mainWindow_.load()) mainWindow_.store(top.best);
  } else if (top.splash) {
    productThread_.store(top.splashThread);
  }
  if (DWORD tid = productThread_.load()) {
    ScoreContext own;
    own.pid = top.pid;
    own.threadScoring = true;
    EnumThreadWindows(tid, &ScoreThreadWindow, reinterpret_cast<LPARAM>(&own));
    if (own.best && !IsSplashWindow(own.best)) {
      HWND cached = mainWindow_.load();
      // A cached window that is alive and not a splash is kept, even if another one scored higher.
      if (!(cached && !IsSplashWindow(cached) && IsWindow(cached))) mainWindow_.store(own.best);
    }
  }
  HWND cached = mainWindow_.load();
  if (cached && (!IsWindow(cached) || IsSplashWindow(cached))) mainWindow_.store(nullptr);
  return productThread_.load() != 0;
}

bool QelUIThreadManager::IsOnProductUIThread() const {
  DWORD tid = productThread_.load();
  return tid != 0 && tid == GetCurrentThreadId();
}

// Must run on the product UI thread, because a window belongs to the thread that creates it and
// its messages are handled there.
HWND QelUIThreadManager::CreateDispatchWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!g_classRegistered.exchange(true)) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &QelUIThreadManager::DispatchWndProc;
    wc.hInstance = instance;
    wc.lpszClassName = kDispatchClass;
    if (!RegisterClassExW(&wc)) {
      DWORD err = GetLastError();
      if (err != ERROR_CLASS_ALREADY_EXISTS)
        QEL_LOG_ERROR("QelUIThreadManager: RegisterClassExW failed, err=%lu", static_cast<unsigned long>(err));
    }
  }
  // HWND_MESSAGE makes a message-only window: it is not shown, and EnumWindows does not report it,
  // so the scoring cannot pick it.
  HWND h = CreateWindowExW(WS_EX_NOACTIVATE, kDispatchClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                           nullptr);
  if (!h) QEL_LOG_ERROR("QelUIThreadManager: CreateWindowExW dispatch failed");
  return h;
}

HWND QelUIThreadManager::EnsureDispatchWindow() {
  std::lock_guard<std::mutex> lock(g_dispatchLock);
  if (HWND existing = dispatchWindow_.load(); existing && IsWindow(existing)) return existing;
  // The old window is gone, perhaps together with its thread, so the thread is searched for again
  // before a new one is made.
  dispatchWindow_.store(nullptr);
  FindProductUIThread();
  const DWORD productThread = productThread_.load();
  if (!productThread) {
    QEL_LOG_WARN("QelUIThreadManager::EnsureDispatchWindow: no product UI thread id");
    return nullptr;
  }
  if (IsOnProductUIThread()) {
    HWND h = CreateDispatchWindow();
    dispatchWindow_.store(h);
    return h;
  }
  HWND target = nullptr;
  if (HWND cached = mainWindow_.load(); cached && IsWindow(cached)) {
    target = cached;
  } else {
    ScoreContext top;
    top.pid = GetCurrentProcessId();
    EnumWindows(&ScoreTopLevel, reinterpret_cast<LPARAM>(&top));
    // Without a cached main window a splash is tried before an ordinary window, the reverse of
    // FindProductUIThread.
    if (top.splash && IsWindow(top.splash))
      target = top.splash;
    else if (top.best && IsWindow(top.best))
      target = top.best;
  }
  if (!target) {
    QEL_LOG_ERROR("QelUIThreadManager::EnsureDispatchWindow: no top-level for bootstrap");
    return nullptr;
  }
  g_bootstrapTarget.store(target);
  // Stored before the procedure is swapped, because other messages can reach BootstrapWndProc as
  // soon as it is installed and must be passed on.
  g_bootstrapPrevious.store(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(target, GWLP_WNDPROC)));
  const DWORD self = GetCurrentThreadId();
  const DWORD targetThread = GetWindowThreadProcessId(target, nullptr);
  const bool attached = targetThread != self && AttachThreadInput(self, targetThread, TRUE);
  SetWindowLongPtrW(target, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&QelUIThreadManager::BootstrapWndProc));
  // SendMessageW returns after the target's thread has handled the message, so dispatchWindow_ can
  // be read right below.
  SendMessageW(target, kBootstrapMessage, 0, 0);
  if (attached) AttachThreadInput(self, targetThread, FALSE);
  g_bootstrapTarget.store(nullptr);
  g_bootstrapPrevious.store(nullptr);
  HWND h = dispatchWindow_.load();
  if (h && IsWindow(h)) return h;
  QEL_LOG_ERROR("QelUIThreadManager::EnsureDispatchWindow: bootstrap failed");
  dispatchWindow_.store(nullptr);
  return nullptr;
}

LRESULT CALLBACK QelUIThreadManager::BootstrapWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC previous = g_bootstrapPrevious.load();
  if (msg == kBootstrapMessage) {
    // kGetOnly keeps a window message from creating a manager when there is none.
    if (QelUIThreadManager* m = GetInstance(kGetOnly)) m->dispatchWindow_.store(m->CreateDispatchWindow());
    if (previous) SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    return 0;
  }
  // CallWindowProcW is required, since the value from GetWindowLongPtrW may be a handle to a
  // procedure and not a callable address.
  return previous ? CallWindowProcW(previous, h, msg, wp, lp) : DefWindowProcW(h, msg, wp, lp);
}

bool QelUIThreadManager::RunDispatch(DispatchRequest* req) {
  CallbackRecord work;
  {
    qel::MutexLock lock(pendingLock_);
    // The address is looked up before anything is read through it, so a message with an unknown
    // pointer is refused untouched.
    auto it = pending_.find(req);
    if (it == pending_.end()) {
      QEL_LOG_WARN("QelUIThreadManager: a dispatch request that is not this module's");
      return false;
    }
    // Copied so that the lock is free while the work runs; the work may call RunOnUIThread, which
    // takes the same lock.
    work = it->second;
  }
  req->result = work.Invoke(req->request);
  return true;
}

LRESULT CALLBACK QelUIThreadManager::DispatchWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kDispatchRequestMessage) {
    // Points into the stack frame of RunOnUIThread, which stays blocked in SendMessageW while this
    // runs.
    auto* req = reinterpret_cast<DispatchRequest*>(lp);
    QelUIThreadManager* m = GetInstance(kGetOnly);
    if (req && m) req->handled = m->RunDispatch(req);
    return 0;
  }
  // Only the owning thread can destroy a window, so Shutdown sends this message when called from
  // another thread.
  if (msg == kDispatchDestroyMessage) {
    DestroyWindow(h);
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// Blocks until the work has run and returns its result, or kRcNotDelivered when it did not run. On
// the UI thread itself, SendMessageW calls the procedure directly, so the call does not wait for
// itself.
int QelUIThreadManager::RunOnUIThread(InOutArg* request, CallbackRecord work) {
  if (!work.IsSet()) return kRcNotDelivered;
  HWND dispatch = EnsureDispatchWindow();
  if (!dispatch || !IsWindow(dispatch)) return kRcNotDelivered;
  DispatchRequest req{request, 0, false};
  {
    qel::MutexLock lock(pendingLock_);
    // Must come before the send, as RunDispatch refuses an address that is not listed.
    pending_.emplace(&req, std::move(work));
  }
  SendMessageW(dispatch, kDispatchRequestMessage, 0, reinterpret_cast<LPARAM>(&req));
  {
    qel::MutexLock lock(pendingLock_);
    // Removed before req leaves scope, since a later call may have a request at the same stack
    // address.
    pending_.erase(&req);
  }
  // A window that went away before it took the request did not run it.
  return req.handled ? req.result : kRcNotDelivered;
}

void QelUIThreadManager::Shutdown() {
  std::lock_guard<std::mutex> lock(g_dispatchLock);
  if (HWND h = dispatchWindow_.exchange(nullptr); h && IsWindow(h)) {
    if (GetWindowThreadProcessId(h, nullptr) == GetCurrentThreadId()) {
      DestroyWindow(h);
    } else {
      DWORD_PTR ignored = 0;
      // The timeout keeps a UI thread that no longer handles messages from blocking the shutdown
      // for good.
      if (!SendMessageTimeoutW(h, kDispatchDestroyMessage, 0, 0, SMTO_NORMAL, teardownTimeout_.load(), &ignored))
        QEL_LOG_WARN("QelUIThreadManager: dispatch window did not close");
    }
  }
  if (g_classRegistered.load()) {
    // Unregistering fails while a window of the class still exists; the flag then stays set,
    // matching the class that remains. Once cleared, the next CreateDispatchWindow registers the
    // class again.
    if (UnregisterClassW(kDispatchClass, GetModuleHandleW(nullptr)) || GetLastError() == ERROR_CLASS_DOES_NOT_EXIST)
      g_classRegistered.store(false);
  }
}

}  // namespace Tessaron::QELDesktopSDK
