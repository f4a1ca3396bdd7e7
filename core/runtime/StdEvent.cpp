/*
 * Keeps a count of signals beside an auto-reset Win32 event: Signal raises pending_ under the
 * lock, and Wait succeeds only by taking from that count.
 */
#include "core/runtime/StdEvent.h"

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

StdEvent::StdEvent(DWORD waitMs) : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), waitMs_(waitMs) {}

StdEvent::~StdEvent() {
  if (wake_) CloseHandle(wake_);
}

void StdEvent::Signal() {
  {
    StdMutexLock lock(&lock_);
    // With 2 waiters, 3 signals leave pending_ at 2, so no surplus builds up.
    if (waiters_ == 0)
      pending_ = 1;
    else if (pending_ < waiters_)
      ++pending_;
  }
  if (wake_) SetEvent(wake_);
}

bool StdEvent::Wait() {
  {
    StdMutexLock lock(&lock_);
    if (waiters_ == 0 && pending_ > 0) {
      pending_ = 0;
      return true;
    }
    ++waiters_;
  }
  const ULONGLONG deadline = GetTickCount64() + waitMs_;
  bool signalled = false;
  // The early return above leaves the event set, so a wake-up may find pending_ at 0 and must
  // sleep again.
  for (;;) {
    ULONGLONG now = GetTickCount64();
    DWORD slice = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (wake_) WaitForSingleObject(wake_, slice);
    StdMutexLock lock(&lock_);
    if (pending_ > 0) {
      --pending_;
      signalled = true;
      break;
    }
    if (GetTickCount64() >= deadline) break;
  }
  StdMutexLock lock(&lock_);
  if (--waiters_ == 0) pending_ = 0;
  return signalled;
}

}  // namespace Tessaron::QELDesktopSDK
