#pragma once

#include "platform/win32/user.h"

// Shell execution: "open" hands an address or file to the desktop's default
// handler (xdg-open here). Results above 32 mean success, as on Windows.

#define SE_ERR_NOASSOC 31

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show);
