/*
 * Carries closures from any thread to one thread by pairing a queue of closures with messages to a
 * message-only window. Post appends a closure and posts one message under the State mutex;
 * QueueWindowProc takes the front closure for such a message and runs it unlocked. The State is
 * shared by the ThreadQueue and the window's property, so queued closures outlive the ThreadQueue
 * object and are dropped when the window is destroyed. ForCurrentThread has to be called on the
 * thread that will pump the messages.
 */
#include "platform/webview2/thread_queue.h"

#include <deque>
#include <map>
#include <mutex>

#include "platform/win32/kernel.h"
#include "platform/win32/sysinfo.h"

// Lock rules: g_registry guards g_queues; each State's mutex guards its own
// members. Closures run and are destroyed with no lock held.

namespace qel_wv2 {

namespace {
constexpr UINT kRunClosure = WM_APP + 0x2A1;
constexpr const char16_t* kClassName = u"QelWebView2Queue";
constexpr const char16_t* kStateProp = u"QelWebView2QueueState";

std::mutex g_registry;
std::map<DWORD, std::weak_ptr<ThreadQueue>>* g_queues = new std::map<DWORD, std::weak_ptr<ThreadQueue>>();  // g_registry
}  // namespace

struct ThreadQueue::State {
  std::mutex mutex;
  HWND hwnd = nullptr;                       // guarded by mutex
  bool dead = false;                         // guarded by mutex
  std::deque<std::function<void()>> items;   // guarded by mutex
};

LRESULT QueueWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  auto* holder = static_cast<std::shared_ptr<ThreadQueue::State>*>(GetPropW(h, kStateProp));
  if (msg == kRunClosure && holder) {
    // The copy keeps the State alive if f destroys this window, which deletes the holder.
    std::shared_ptr<ThreadQueue::State> st = *holder;
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lock(st->mutex);
      if (st->items.empty()) return 0;
      f = std::move(st->items.front());
      st->items.pop_front();
    }
    f();
    return 0;
  }
  if (msg == WM_NCDESTROY && holder) {
    // Destroyed after the lock is released, because a closure's destructor may call Post, which
    // takes the same mutex.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock((*holder)->mutex);
      (*holder)->dead = true;
      (*holder)->hwnd = nullptr;
      dropped.swap((*holder)->items);
    }
    RemovePropW(h, kStateProp);
    delete holder;
    dropped.clear();
  }
  return DefWindowProcW(h, msg, w, l);
}

ThreadQueue::ThreadQueue(DWORD threadId) : threadId_(threadId), state_(std::make_shared<State>()) {}
ThreadQueue::~ThreadQueue() = default;

std::shared_ptr<ThreadQueue> ThreadQueue::ForCurrentThread() {
  const DWORD tid = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> lock(g_registry);
    auto it = g_queues->find(tid);
    if (it != g_queues->end()) {
      // A queue whose window was destroyed while its thread ran on is dead; it is replaced below
      // rather than reused.
      if (auto q = it->second.lock()) {
        std::lock_guard<std::mutex> sl(q->state_->mutex);
        if (!q->state_->dead) return q;
      }
    }
  }
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = QueueWindowProc;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
  });
  auto q = std::make_shared<ThreadQueue>(tid);
  HWND h = CreateWindowExW(0, kClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!h) return nullptr;
  SetPropW(h, kStateProp, new std::shared_ptr<State>(q->state_));
  {
    std::lock_guard<std::mutex> sl(q->state_->mutex);
    q->state_->hwnd = h;
  }
  std::lock_guard<std::mutex> lock(g_registry);
  // Queues of threads that ended go with them.
  for (auto it = g_queues->begin(); it != g_queues->end();) it = it->second.expired() ? g_queues->erase(it) : std::next(it);
  (*g_queues)[tid] = q;
  return q;
}

bool ThreadQueue::OnThread() const { return GetCurrentThreadId() == threadId_; }

bool ThreadQueue::Post(std::function<void()> f) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->dead || !state_->hwnd) {
    lock.unlock();
    f = nullptr;
    return false;
  }
  state_->items.push_back(std::move(f));
  // Posting under the lock keeps messages and items in the same order.
  if (!PostMessageW(state_->hwnd, kRunClosure, 0, 0)) {
    // No message will come for this closure, so it is taken back. It is still the last item
    // because the lock has been held since the push, and it is destroyed after the unlock.
    auto back = std::move(state_->items.back());
    state_->items.pop_back();
    lock.unlock();
    return false;
  }
  return true;
}

}  // namespace qel_wv2
