#pragma once

#include <mutex>

namespace Tessaron::QELDesktopSDK {

// Recursive lock: the same thread may take it again.
class StdMutex {
 public:
  StdMutex() = default;
  StdMutex(const StdMutex&) = delete;
  StdMutex& operator=(const StdMutex&) = delete;
  bool Lock() {
    m_.lock();
    return true;
  }
  void Unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

class StdMutexLock {
 public:
  explicit StdMutexLock(StdMutex* m) : m_(m), locked_(m && m->Lock()) {}
  ~StdMutexLock() {
    if (locked_) m_->Unlock();
  }
  StdMutexLock(const StdMutexLock&) = delete;
  StdMutexLock& operator=(const StdMutexLock&) = delete;

 private:
  StdMutex* m_;
  bool locked_;
};

}  // namespace Tessaron::QELDesktopSDK
