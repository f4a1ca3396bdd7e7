/*
 * Runs a callback on a Win32 thread and keeps the starting object informed without tying their
 * lifetimes together. Start hands a record to ThreadRoutine, which links itself to the owner, runs
 * the body and reports the result. Release cuts that link. Link changes happen under the manager's
 * lock, while the id and exit code are atomics that can be read without it.
 */
#include "core/runtime/StdThread.h"

#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

StdThreadManager* StdThreadManager::GetInstance(int mode) {
  return GetSingleton<StdThreadManager>(mode, "StdThreadManager", 7);
}

StdThreadManager::Lock::Lock() {
  if (StdThreadManager* m = GetInstance(kGetOrCreate)) locked_ = m->mutex_.Lock();
}

StdThreadManager::Lock::~Lock() {
  if (!locked_) return;
  if (StdThreadManager* m = GetInstance(kGetOnly)) m->mutex_.Unlock();
}

StdThread::StdThread(const CallbackRecord& body) {
  if (body.IsSet()) Start(body);
}

// The qualified name states that no override runs here, since the derived part is already gone.
StdThread::~StdThread() { StdThread::Release(); }

void StdThread::Release() {
  {
    StdThreadManager::Lock lock;
    // From here on a running thread finds no owner and leaves this object alone.
    if (record_) record_->owner = nullptr;
    record_ = nullptr;
  }
  // Closing the handle does not stop the thread.
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

std::int64_t StdThread::Start(const CallbackRecord& body) {
  if (!body.IsSet()) return static_cast<std::int64_t>(GetCurrentThreadId());
  StdThreadManager::Lock lock;  // the new thread links itself only after this
  std::int64_t id = threadId_.load(std::memory_order_acquire);
  // Covers a running thread and also -1, a start still in progress.
  if (id != 0) return id;
  // Drops the handle of an earlier, finished run; the lock is recursive, so taking it again inside
  // is fine.
  Release();
  exitCode_.store(-2, std::memory_order_release);
  threadId_.store(-1, std::memory_order_release);
  auto* record = new StdThreadStartRecord{body, 0, this};
  record_ = record;
  DWORD tid = 0;
  handle_ = CreateThread(nullptr, 0, &StdThread::ThreadRoutine, record, 0, &tid);
  if (!handle_) {
    record_ = nullptr;
    delete record;
    threadId_.store(0, std::memory_order_release);
    return 0;
  }
  // The thread may be waiting on the lock held here; it sets the same id.
  std::int64_t expected = -1;
  // Replaces only -1, so a state the thread has already set stands.
  threadId_.compare_exchange_strong(expected, static_cast<std::int64_t>(tid));
  return threadId_.load(std::memory_order_acquire);
}

DWORD StdThread::ThreadRoutine(LPVOID param) {
  auto* heap = static_cast<StdThreadStartRecord*>(param);
  StdThreadStartRecord copy;
  {
    StdThreadManager::Lock lock;
    // The record moves to this thread's stack, where Release can still reach its owner field
    // through record_ while the body runs.
    copy = *heap;
    if (copy.owner) {
      copy.owner->record_ = &copy;
      copy.owner->threadId_.store(static_cast<std::int64_t>(GetCurrentThreadId()), std::memory_order_release);
      copy.owner->exitCode_.store(-1, std::memory_order_release);
    }
  }
  delete heap;
  int result = copy.body.Invoke(reinterpret_cast<void*>(static_cast<std::uintptr_t>(copy.argument)));
  {
    StdThreadManager::Lock lock;
    // Read again under the lock, because the owner may have let go during the body.
    if (copy.owner) {
      // Stored before the id becomes 0, so whoever sees the thread idle also sees its result.
      copy.owner->exitCode_.store(result, std::memory_order_release);
      copy.owner->record_ = nullptr;
      copy.owner->threadId_.store(0, std::memory_order_release);
    }
  }
  return static_cast<DWORD>(result);
}

bool StdThread::Join(DWORD timeoutMs) {
  if (handle_ && WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0) {
    CloseHandle(handle_);
    handle_ = nullptr;
    threadId_.store(0, std::memory_order_release);
  }
  // Also true when the handle was closed by an earlier Join; -1 is excluded because that thread is
  // still starting.
  if (!IsRunning() && threadId_.load(std::memory_order_acquire) != -1) {
    StdThreadManager::Lock lock;
    record_ = nullptr;
    threadId_.store(0, std::memory_order_release);
  }
  return !IsRunning() && threadId_.load(std::memory_order_acquire) != -1;
}

void SetThreadName(const char* name) {
  if (!name) return;
  std::u16string wide = Utf8ToWideString(name);
  SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace Tessaron::QELDesktopSDK
