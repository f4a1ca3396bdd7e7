#pragma once

// Lives in core/runtime (the host folder builds on it); this name keeps
// working for code that includes it from here.
#include "core/runtime/CallbackRecord.h"
