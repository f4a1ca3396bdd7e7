#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime/StdMutex.h"
#include "core/runtime/StdThread.h"

namespace Tessaron::QELDesktopSDK {

class MCPClientUtil;

// Runs the installer service's initialisation on a thread of its own, so a
// caller waits for it only so long. A run that outlives its wait is not
// abandoned: the next run waits for it first (with the same bound), and
// destruction (finalisation) joins it, so it never outlives the library.
//
// Lock rules: lock_ guards thread_ and is held for a whole Run, so two runs
// never overlap. The thread touches only its own copies and the shared
// outcome record, never the caller's data.
class InstallerStartup {
 public:
  enum Result { kFinished = 0, kTimedOut = 1, kThrew = 2 };

  struct Outcome {
    Result result = kTimedOut;
    int code = 0;           // the initialisation's code (kFinished)
    std::string exception;  // its text (kThrew); "" for a non-standard one
    bool unknownException = false;
  };

  InstallerStartup() = default;
  ~InstallerStartup();
  InstallerStartup(const InstallerStartup&) = delete;
  InstallerStartup& operator=(const InstallerStartup&) = delete;

  // `client` must outlive the thread (the container's own does). Any thread.
  Outcome Run(MCPClientUtil* client, const std::string& productLine, const std::string& release,
              std::int64_t timeoutMs);
  // Waits for a run still going; true when none is left.
  bool Join(std::int64_t timeoutMs);

 private:
  StdMutex lock_;
  std::unique_ptr<StdThread> thread_;  // guarded by lock_
};

}  // namespace Tessaron::QELDesktopSDK
