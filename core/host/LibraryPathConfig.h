#pragma once

// Lives in core/net (the host folder builds on it); this name keeps
// working for code that includes it from here.
#include "core/net/LibraryPathConfig.h"
