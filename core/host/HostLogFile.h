#pragma once

#include "core/runtime/Logger.h"

namespace Tessaron::QELDesktopSDK {

// The host handler's log file target "QelSdkUI.log" in the data folder's
// "Log" folder. Any thread.
class IHostLogFile {
 public:
  virtual ~IHostLogFile() = default;
  // The target, registered with the logger once open; null when there is no
  // file target. Released through ReleaseLogFileTarget of the same service.
  virtual LogTarget* CreateLogFileTarget() = 0;
  virtual void ReleaseLogFileTarget(LogTarget* target) = 0;
};

IHostLogFile& GetHostLogFile();
// Not owned; null puts the library's own back. Returns the one installed before.
IHostLogFile* InstallHostLogFile(IHostLogFile* logFile);

}  // namespace Tessaron::QELDesktopSDK
