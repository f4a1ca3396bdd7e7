#pragma once

namespace Tessaron::QELDesktopSDK {

// Whether this process (or the thread's impersonated user) runs as one of
// the service accounts LocalService or LocalSystem. Asked afresh each time.
bool IsLocalSystemOrService();
// The same, asked once per process and then reused.
bool IsLocalSystemOrServiceCached();

}  // namespace Tessaron::QELDesktopSDK
