#pragma once

#include "core/runtime/ThreadAnnotations.h"
#include "platform/win32/kernel.h"

namespace Tessaron::QELDesktopSDK {

// Recursive lock over an unnamed Win32 mutex: the same thread may take it
// again; each Lock needs its Unlock. Members it guards name it with
// QEL_GUARDED_BY and are reached through a StdMutexLock.
class QEL_CAPABILITY("mutex") StdMutex {
 public:
  StdMutex();
  ~StdMutex();
  StdMutex(const StdMutex&) = delete;
  StdMutex& operator=(const StdMutex&) = delete;

  // Waits without limit; false when the wait failed (the caller then does
  // not hold the lock).
  bool Lock();
  void Unlock();

 private:
  HANDLE handle_ = nullptr;
  DWORD owner_ = 0;  // written only by the holder
  int count_ = 0;
};

class QEL_SCOPED_CAPABILITY StdMutexLock {
 public:
  explicit StdMutexLock(StdMutex* m) QEL_ACQUIRE(m) : m_(m), locked_(m && m->Lock()) {}
  ~StdMutexLock() QEL_RELEASE() {
    if (locked_) m_->Unlock();
  }
  StdMutexLock(const StdMutexLock&) = delete;
  StdMutexLock& operator=(const StdMutexLock&) = delete;
  bool IsLocked() const { return locked_; }

 private:
  StdMutex* m_;
  bool locked_;
};

}  // namespace Tessaron::QELDesktopSDK
