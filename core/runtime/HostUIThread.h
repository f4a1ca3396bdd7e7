#pragma once

#include "core/host/CallbackRecord.h"

namespace Tessaron::QELDesktopSDK {

// True when the calling thread is the host's UI thread: on the first call,
// the thread of the first visible top-level window of this process, else the
// first caller's thread. The answer is fixed by the first call.
bool IsHostUIThread();

// Fixes the host's UI thread while still on the calling thread, then invokes
// `callback` with `argument`, resets the record and returns its result.
int CallAfterHostUIThreadProbe(CallbackRecord& callback, void* argument);

}  // namespace Tessaron::QELDesktopSDK
