#pragma once

#include <ctime>

#include "platform/win32/types.h"

// Clocks, waits and ids.
ULONGLONG GetTickCount64();
DWORD GetTickCount();
void Sleep(DWORD milliseconds);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
BOOL IsDebuggerPresent();

// The C runtime's thread-safe local time of a 64-bit time value: 0, or an
// error number (EINVAL) for a null argument or a time it cannot convert.
using __time64_t = std::int64_t;
using errno_t = int;
errno_t _localtime64_s(struct tm* out, const __time64_t* time);
