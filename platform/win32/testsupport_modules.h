#pragma once
// Test-only faults of the module loader.
#include "platform/win32/types.h"

namespace qeltest::platform {

// The next FreeLibrary of a loaded module fails with `error` and leaves it
// loaded, as a refused unload does. 0 clears it.
void FailNextFreeLibrary(DWORD error);

}  // namespace qeltest::platform
