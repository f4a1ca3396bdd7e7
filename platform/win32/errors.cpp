/*
 * Maps an errno value to a Win32 error code through a single switch, with ERROR_GEN_FAILURE for
 * numbers it does not list.
 */
#include "platform/win32/errors.h"

#include <cerrno>

namespace qel_platform {

DWORD Win32ErrorFromErrno(int e, bool parentKnownMissing) {
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      // ENOENT alone cannot tell a missing file from a missing folder, so the caller has to find
      // out and say which.
      return parentKnownMissing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    // A folder opened as a file counts as denied access, as it does on Windows.
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case EINVAL:
    case E2BIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace qel_platform
