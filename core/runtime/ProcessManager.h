#pragma once

#include <cstdint>
#include <map>

#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// Process handles kept from launches that asked for them, by process id.
// The manager owns every stored handle; callers that wait or terminate take
// their own duplicate, so a wait never races the close of the kept one.
class ProcessManager : public Singleton {
 public:
  static ProcessManager* GetInstance(int mode = kGetOrCreate);

  ProcessManager() = default;
  ~ProcessManager() override;

  // A null or invalid handle closes and forgets the stored one; any other
  // handle is stored (a handle stored before under the id is closed).
  void SetProcessHandle(std::int64_t pid, HANDLE handle);
  // The stored handle, still owned by the manager, or null.
  HANDLE GetProcessHandle(std::int64_t pid);
  // A duplicate of the stored handle that the caller closes, or null.
  // `kept` receives the stored handle to pass to ForgetProcessHandle.
  HANDLE DuplicateProcessHandle(std::int64_t pid, HANDLE* kept);
  // Closes and forgets the stored handle of `pid` only when it is still
  // `kept`: a handle stored later under a reused id stays.
  void ForgetProcessHandle(std::int64_t pid, HANDLE kept);

 private:
  StdMutex lock_;
  std::map<std::int64_t, HANDLE> handles_;
};

}  // namespace Tessaron::QELDesktopSDK
