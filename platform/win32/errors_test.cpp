/*
 * Checks the errno translation from a table, each row pairing an errno value and the
 * missing-parent flag with the code they must give.
 */
#include "platform/win32/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Errors, OneTranslationOfErrorNumbers) {
  struct Case {
    const char* name;
    int e;
    // Changes the result for ENOENT alone: the first two rows share that number and expect
    // different codes.
    bool parentMissing;
    DWORD code;
  } cases[] = {
      {"missing file", ENOENT, false, ERROR_FILE_NOT_FOUND},
      {"missing folder on the path", ENOENT, true, ERROR_PATH_NOT_FOUND},
      {"not a folder", ENOTDIR, false, ERROR_PATH_NOT_FOUND},
      {"exists", EEXIST, false, ERROR_FILE_EXISTS},
      {"no permission", EACCES, false, ERROR_ACCESS_DENIED},
      {"not permitted", EPERM, false, ERROR_ACCESS_DENIED},
      {"read-only file system", EROFS, false, ERROR_ACCESS_DENIED},
      {"bad descriptor", EBADF, false, ERROR_INVALID_HANDLE},
      {"invalid argument", EINVAL, false, ERROR_INVALID_PARAMETER},
      {"argument list too long", E2BIG, false, ERROR_INVALID_PARAMETER},
      {"name too long", ENAMETOOLONG, false, ERROR_FILENAME_EXCED_RANGE},
      {"too many files", EMFILE, false, ERROR_TOO_MANY_OPEN_FILES},
      {"disk full", ENOSPC, false, ERROR_DISK_FULL},
      {"folder not empty", ENOTEMPTY, false, ERROR_DIR_NOT_EMPTY},
      {"not an executable", ENOEXEC, false, ERROR_BAD_EXE_FORMAT},
      {"another device", EXDEV, false, ERROR_NOT_SAME_DEVICE},
      {"no closer meaning", EDOM, false, ERROR_GEN_FAILURE},
  };
  // EXPECT_EQ does not end the loop, so one run reports each wrong row, and the name printed tells
  // which one it was.
  for (const auto& c : cases) EXPECT_EQ(qel_platform::Win32ErrorFromErrno(c.e, c.parentMissing), c.code) << c.name;
}

}  // namespace
