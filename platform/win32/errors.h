#pragma once

#include "platform/win32/types.h"

// The one translation of POSIX error numbers into Win32 error codes that
// every part of the platform layer reports through SetLastError.

#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif
#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif

namespace qel_platform {

// `parentKnownMissing` tells a missing file (ENOENT) from a missing folder
// on its path, as Windows does (ERROR_PATH_NOT_FOUND). Numbers without a
// closer Win32 meaning give ERROR_GEN_FAILURE.
DWORD Win32ErrorFromErrno(int e, bool parentKnownMissing = false);

}  // namespace qel_platform
