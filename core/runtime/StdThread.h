#pragma once

#include <atomic>
#include <cstdint>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"
#include "platform/win32/kernel.h"

namespace Tessaron::QELDesktopSDK {

class StdThread;

// One per run of a thread: the body, its argument and the object that
// started it (cleared when that object lets go of the thread).
struct StdThreadStartRecord {
  CallbackRecord body;
  std::uint64_t argument = 0;
  StdThread* owner = nullptr;
};

// Guards the links between thread objects and their running threads.
class StdThreadManager : public Singleton {
 public:
  static StdThreadManager* GetInstance(int mode = kGetOrCreate);

  // Scoped: locks through a get-or-create of the manager, unlocks through a
  // look-up only, so a manager destroyed in between is not recreated.
  class Lock {
   public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    bool locked_ = false;
  };

 private:
  friend class Lock;
  StdMutex mutex_;
};

// A thread that runs a CallbackRecord. Destroying the object while the body
// runs is safe: the thread finishes on its own and no longer touches it.
class StdThread {
 public:
  StdThread() = default;
  explicit StdThread(const CallbackRecord& body);  // an empty body starts nothing
  virtual ~StdThread();
  virtual void Release();

  StdThread(const StdThread&) = delete;
  StdThread& operator=(const StdThread&) = delete;

  // Returns the thread id (0 when creation failed, the running id when one
  // runs already).
  std::int64_t Start(const CallbackRecord& body);
  bool IsRunning() const { return threadId_.load(std::memory_order_acquire) > 0; }
  // True when the thread is not running (any more).
  bool Join(DWORD timeoutMs);

  std::int64_t GetThreadId() const { return threadId_.load(std::memory_order_acquire); }
  int GetExitCode() const { return exitCode_.load(std::memory_order_acquire); }

 private:
  static DWORD ThreadRoutine(LPVOID record);

  std::atomic<std::int64_t> threadId_{0};  // 0 idle, -1 starting, else the id
  StdThreadStartRecord* record_ = nullptr;  // guarded by the manager lock
  HANDLE handle_ = nullptr;
  std::atomic<int> exitCode_{-2};  // -2 never run, -1 running
};

// Names the calling thread for debuggers; a null name does nothing.
void SetThreadName(const char* name);

}  // namespace Tessaron::QELDesktopSDK
