/*
 * Keeps a map from process id to process handle, guarded by one mutex. A waiter takes a duplicate,
 * waits on it without holding the lock, and then passes the stored handle's value back so that the
 * entry is dropped only if it has not been replaced meanwhile.
 */
#include "core/runtime/ProcessManager.h"

namespace Tessaron::QELDesktopSDK {

ProcessManager* ProcessManager::GetInstance(int mode) {
  return GetSingleton<ProcessManager>(mode, "ProcessManager", 9);
}

ProcessManager::~ProcessManager() {
  StdMutexLock lock(&lock_);
  for (auto& [pid, h] : handles_) CloseHandle(h);
  handles_.clear();
}

void ProcessManager::SetProcessHandle(std::int64_t pid, HANDLE handle) {
  StdMutexLock lock(&lock_);
  auto it = handles_.find(pid);
  // Storing the same handle again must not close it, or the map would be left with a dead handle.
  if (it != handles_.end() && it->second != handle) {
    CloseHandle(it->second);
    handles_.erase(it);
  }
  if (handle && handle != INVALID_HANDLE_VALUE) handles_[pid] = handle;
}

HANDLE ProcessManager::GetProcessHandle(std::int64_t pid) {
  StdMutexLock lock(&lock_);
  auto it = handles_.find(pid);
  return it == handles_.end() ? nullptr : it->second;
}

HANDLE ProcessManager::DuplicateProcessHandle(std::int64_t pid, HANDLE* kept) {
  if (kept) *kept = nullptr;
  StdMutexLock lock(&lock_);
  auto it = handles_.find(pid);
  if (it == handles_.end()) return nullptr;
  HANDLE copy = nullptr;
  // Duplicating under the lock keeps another thread from closing the stored handle between the
  // lookup and the copy.
  if (!DuplicateHandle(GetCurrentProcess(), it->second, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  if (kept) *kept = it->second;
  return copy;
}

void ProcessManager::ForgetProcessHandle(std::int64_t pid, HANDLE kept) {
  StdMutexLock lock(&lock_);
  auto it = handles_.find(pid);
  if (it == handles_.end() || it->second != kept) return;
  CloseHandle(it->second);
  handles_.erase(it);
}

}  // namespace Tessaron::QELDesktopSDK
