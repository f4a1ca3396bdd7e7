// Win32-shaped stand-in: the library includes this in place of the system
// headers. Same names, constants and semantics for the subset it calls.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/text.h"
#include "platform/win32/dllentry.h"
#include "platform/win32/sysinfo.h"
#include "platform/win32/kernel.h"
#include "platform/win32/files.h"
#include "platform/win32/module.h"
#include "platform/win32/resources.h"
#include "platform/win32/registry.h"
#include "platform/win32/security.h"
#include "platform/win32/wintrust.h"
#include "platform/win32/process.h"
#include "platform/win32/user.h"
#include "platform/win32/gdi.h"
#include "platform/win32/shell.h"
