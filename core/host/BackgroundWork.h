#pragma once

#include <cstdint>

namespace Tessaron::QELDesktopSDK {

// The threads the subsystems start on their own (the consent loader), as
// finalisation waits for them. The library's default has none.
class IBackgroundWork {
 public:
  virtual ~IBackgroundWork() = default;
  // After the worker ended and before the services go: waits up to
  // `timeoutMs`; false when one still runs then.
  virtual bool WaitForBackgroundWork(std::int64_t timeoutMs) = 0;
};

IBackgroundWork& GetBackgroundWork();
// The panels' own, from their static initialiser (not owned).
void RegisterBackgroundWork(IBackgroundWork* work);
// Not owned; null puts the registered or default one back. Returns the one
// installed before.
IBackgroundWork* InstallBackgroundWork(IBackgroundWork* work);

}  // namespace Tessaron::QELDesktopSDK
