#include "core/runtime/StdMutex.h"

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

StdMutex::StdMutex() : handle_(CreateMutexW(nullptr, FALSE, nullptr)) {}

StdMutex::~StdMutex() {
  if (handle_) CloseHandle(handle_);
}

bool StdMutex::Lock() {
  if (!handle_) return false;
  DWORD r = WaitForSingleObject(handle_, INFINITE);
  // An abandoned mutex (its holder ended without unlocking) is taken over:
  // the state it guards is the holder's last, which is all there is.
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return false;
  if (++count_ == 1) owner_ = GetCurrentThreadId();
  return true;
}

void StdMutex::Unlock() {
  if (--count_ <= 0) {
    count_ = 0;
    owner_ = 0;
  }
  if (handle_) ReleaseMutex(handle_);
}

}  // namespace Tessaron::QELDesktopSDK
