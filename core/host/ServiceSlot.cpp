/*
 * Gives every concern without a provider the same answer: an ERROR line and kRcNotSet.
 */
#include "core/host/ServiceSlot.h"

#include "core/runtime/Logger.h"
#include "core/runtime/ReturnCodes.h"

namespace Tessaron::QELDesktopSDK {

int SubsystemNotAvailable(const char* what) {
  QEL_LOG_ERROR("%s: not available in this build", what);
  return kRcNotSet;
}

}  // namespace Tessaron::QELDesktopSDK
