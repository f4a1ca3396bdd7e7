#pragma once

#include <string>

#include "platform/win32/kernel.h"

namespace Tessaron::QELDesktopSDK {

// A lock shared with other processes by name. Never waits: a mutex held
// elsewhere is simply not taken, and the caller goes on without it.
class StdNamedMutex {
 public:
  StdNamedMutex() = default;
  explicit StdNamedMutex(const std::u16string& name) { Create(name); }
  ~StdNamedMutex() { Close(); }
  StdNamedMutex(const StdNamedMutex&) = delete;
  StdNamedMutex& operator=(const StdNamedMutex&) = delete;

  void Create(const std::u16string& name);
  bool TryLock();
  void Unlock();
  void Close();

  bool IsOwned() const { return owned_; }
  bool HasHandle() const { return handle_ != nullptr; }
  const std::u16string& GetName() const { return name_; }

 private:
  std::u16string name_;
  bool owned_ = false;
  HANDLE handle_ = nullptr;
};

}  // namespace Tessaron::QELDesktopSDK
