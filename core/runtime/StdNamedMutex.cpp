/*
 * Takes a named Win32 mutex without waiting, with owned_ recording whether this object holds it.
 */
#include "core/runtime/StdNamedMutex.h"

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

void StdNamedMutex::Create(const std::u16string& name) {
  if (name.empty()) return;
  Close();
  name_ = name;
  // TRUE gives ownership only to the call that creates the mutex; for an existing one TryLock has
  // to take it.
  handle_ = CreateMutexW(nullptr, TRUE, name_.c_str());
  DWORD error = GetLastError();
  if (handle_ && error == ERROR_SUCCESS) {
    owned_ = true;
  } else if (!handle_ && error == ERROR_ACCESS_DENIED) {
    handle_ = OpenMutexW(SYNCHRONIZE, FALSE, name_.c_str());
    TryLock();
  } else if (handle_ && error == ERROR_ALREADY_EXISTS) {
    TryLock();
  }
}

bool StdNamedMutex::TryLock() {
  if (owned_) return true;
  if (!handle_) return false;
  DWORD r = WaitForSingleObject(handle_, 0);
  owned_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  return owned_;
}

void StdNamedMutex::Unlock() {
  if (handle_ && owned_) ReleaseMutex(handle_);
  owned_ = false;
}

void StdNamedMutex::Close() {
  // Closing a handle does not release the mutex, so this comes first.
  Unlock();
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace Tessaron::QELDesktopSDK
