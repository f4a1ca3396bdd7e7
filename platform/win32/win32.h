// Win32-shaped stand-in: the library includes this in place of the system
// headers. Same names, constants and semantics for the subset it calls.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/text.h"
#include "platform/win32/dllentry.h"
