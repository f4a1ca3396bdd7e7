#pragma once

#include "platform/win32/kernel.h"

namespace Tessaron::QELDesktopSDK {

// Recursive lock over an unnamed Win32 mutex: the same thread may take it
// again; each Lock needs its Unlock.
class StdMutex {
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

class StdMutexLock {
 public:
  explicit StdMutexLock(StdMutex* m) : m_(m), locked_(m && m->Lock()) {}
  ~StdMutexLock() {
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
