#pragma once

// Shared machinery behind the kernel-object stand-ins; other areas of the
// platform layer (files, pipes, processes, message queues) build on it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/kernel.h"

namespace qel_platform {

// Lock rules: every waitable state change happens under KernelMutex().
// Each waiting thread sleeps on its own condition and is queued on every
// object it waits for; a change of one object wakes only that object's
// waiters (NotifyObjectLocked), as Win32 does. A change that is not one
// object's (a message queue, a process) calls NotifyKernelChangeLocked(),
// which wakes every waiter. Call either before releasing KernelMutex().
std::mutex& KernelMutex();
void NotifyKernelChangeLocked();
// For state guarded by another lock: takes KernelMutex() briefly and wakes
// every waiter, so a waiter that checked just before cannot miss it.
void NotifyKernelChange();

struct KernelWaiter;
class KernelObject;
// Wakes the threads waiting on `object` only.
void NotifyObjectLocked(KernelObject& object);

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called with KernelMutex() held. A non-waitable object never signals.
  virtual bool IsSignaledLocked(DWORD threadId) const { return false; }
  // Called with KernelMutex() held once a wait was satisfied by this object.
  virtual void AcquireLocked(DWORD threadId) {}
  // Called with KernelMutex() held: a signalled mutex whose owner ended.
  virtual bool IsAbandonedLocked(DWORD threadId) const { return false; }
  virtual bool IsWaitable() const { return false; }
  // A file descriptor for objects that stand for one, else -1.
  virtual int Fd() const { return -1; }
  // Pipes report end of data as ERROR_BROKEN_PIPE; files as a 0-byte read.
  virtual bool IsPipe() const { return false; }

  // The threads waiting on this object; only the wait and the wake-ups
  // touch it. Guarded by KernelMutex().
  std::vector<KernelWaiter*>& WaitersLocked() { return waiters_; }

 private:
  std::vector<KernelWaiter*> waiters_;  // guarded by KernelMutex()
};

// An object that owns a file descriptor and closes it with its last handle.
class FdObject : public KernelObject {
 public:
  explicit FdObject(int fd, bool pipe) : fd_(fd), pipe_(pipe) {}
  ~FdObject() override;
  int Fd() const override { return fd_; }
  bool IsPipe() const override { return pipe_; }

 private:
  int fd_;
  bool pipe_;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object, bool inheritable = false);
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}
bool IsHandleInheritable(HANDLE h);

// The wait behind WaitForMultipleObjects. `extraWake`, when set, is checked
// under KernelMutex() together with the objects; when it holds the wait
// returns WAIT_OBJECT_0 + count (as MsgWaitForMultipleObjects does).
DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
                     const std::function<bool()>& extraWake);

// Work other areas do when a thread made by CreateThread ends, on that
// thread, before its handle signals (Windows destroys a thread's windows
// before a wait on the thread returns).
void AddThreadExitHook(void (*hook)());

// The calling thread's system id (the same value GetCurrentThreadId gives).
DWORD CurrentThreadId();

}  // namespace qel_platform
