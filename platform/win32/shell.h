#pragma once

#include "platform/win32/types.h"
#include "platform/win32/user.h"

// Shell: opening a document or address with its default program.

#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

// Only the verbs "open" and null (the default verb, "open") are known;
// another verb gives SE_ERR_NOASSOC. "open" hands lpFile to the desktop's
// opener (xdg-open) as one argument and does not wait for it. The result
// is above 32 on success, else one of the SE_ERR_ codes.
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCmd);
