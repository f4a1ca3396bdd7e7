#pragma once

// Clang's thread-safety attributes, checked by the clang -Wthread-safety
// compile of the library; empty for other compilers. Members guarded by a
// lock say so with QEL_GUARDED_BY, functions that expect it held with
// QEL_REQUIRES, and the lock itself is a qel::Mutex taken through
// qel::MutexLock, which the analysis understands (std::mutex is not
// annotated in libstdc++).

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QEL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QEL_THREAD_ATTRIBUTE(x)
#endif

#define QEL_CAPABILITY(x) QEL_THREAD_ATTRIBUTE(capability(x))
#define QEL_SCOPED_CAPABILITY QEL_THREAD_ATTRIBUTE(scoped_lockable)
#define QEL_GUARDED_BY(x) QEL_THREAD_ATTRIBUTE(guarded_by(x))
#define QEL_PT_GUARDED_BY(x) QEL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define QEL_REQUIRES(...) QEL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define QEL_ACQUIRE(...) QEL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define QEL_EXCLUDES(...) QEL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace qel {

// A std::mutex the analysis knows as a lock.
class QEL_CAPABILITY("mutex") Mutex {
 public:
  void lock() QEL_ACQUIRE() { m_.lock(); }
  void unlock() QEL_RELEASE() { m_.unlock(); }
  // For condition waits, through MutexLock::Native.
  std::mutex& Native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope; Native() gives the std::unique_lock a
// std::condition_variable waits with (the wait gives the lock back before
// it returns, so the analysis still sees it held).
class QEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QEL_ACQUIRE(m) : lock_(m.Native()) {}
  ~MutexLock() QEL_RELEASE() {}
  // Gives the lock back early; the scope's end then does nothing.
  void Unlock() QEL_RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& Native() { return lock_; }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qel
