#pragma once

#include <cstdint>

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// Holds a launched process together with every process it starts, so that
// all of them can be ended at once (a wrapper's children too, after the
// wrapper itself has ended). The process must have been started with
// kLaunchNewProcessGroup. Closing the job ends nothing. One thread at a time.
class ProcessJob {
 public:
  ProcessJob();
  ~ProcessJob();
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;

  // False when the job cannot be made or the process cannot join it.
  bool Adopt(std::int64_t pid);
  bool HasProcesses() const { return adopted_; }
  // Ends every process of the job; true when there was none or all were
  // ended. The job stays usable for a later Adopt.
  bool TerminateAll();

 private:
  HANDLE job_ = nullptr;
  bool adopted_ = false;
};

}  // namespace Tessaron::QELDesktopSDK
