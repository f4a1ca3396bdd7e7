#pragma once

// Work posted to a thread of the virtual desktop: each closure runs on that
// thread from its message queue (a message-only window per thread), one
// closure per posted message, in posting order. Nested message loops run
// later closures too, as they run any other posted message.

#include <functional>
#include <memory>

#include "platform/win32/types.h"
#include "platform/win32/user.h"

namespace qel_wv2 {

class ThreadQueue {
 public:
  // The calling thread's queue, made (with its window) on first use; null
  // when the window cannot be made.
  static std::shared_ptr<ThreadQueue> ForCurrentThread();

  // Any thread. False (and the closure is destroyed) once the thread's
  // window is gone.
  bool Post(std::function<void()> f);
  DWORD threadId() const { return threadId_; }
  bool OnThread() const;

  struct State;
  explicit ThreadQueue(DWORD threadId);
  ~ThreadQueue();

 private:
  DWORD threadId_;
  std::shared_ptr<State> state_;
  friend LRESULT QueueWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l);
};

}  // namespace qel_wv2
