/*
 * Models a job as a POSIX process group. The first assigned process supplies the group id, later
 * ones are moved into that group, and termination sends SIGKILL to the group as a whole, which
 * also reaches descendants that stayed in it.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/win32/kernel_object.h"
#include "platform/win32/process.h"

namespace qel_platform {
namespace {

// Lock rules: JobObject::mutex guards group.
class JobObject : public KernelObject {
 public:
  std::mutex mutex;
  pid_t group = 0;  // guarded by mutex; 0 until the first process is assigned
};

}  // namespace
}  // namespace qel_platform

using namespace qel_platform;

HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) {
  if (name && *name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<JobObject>(), attributes && attributes->bInheritHandle);
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
  auto j = LookupHandleAs<JobObject>(job);
  const DWORD pid = process ? GetProcessId(process) : 0;
  if (!j || pid == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(j->mutex);
  const pid_t group = ::getpgid(static_cast<pid_t>(pid));
  // The first process must lead its own group: pid 500 in group 500 is accepted, but pid 501 in
  // group 500 is refused, since killing that group would hit processes outside the job.
  if (j->group == 0 && group == static_cast<pid_t>(pid)) {
    j->group = group;
    return TRUE;
  }
  if (j->group != 0 && (group == j->group || ::setpgid(static_cast<pid_t>(pid), j->group) == 0)) return TRUE;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL TerminateJobObject(HANDLE job, UINT exitCode) {
  auto j = LookupHandleAs<JobObject>(job);
  if (!j) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(j->mutex);
  // A negative pid addresses a group. Group 0 must be skipped, because kill(0) signals the
  // caller's own group. ESRCH means that the members are already gone, which counts as success.
  if (j->group > 0 && ::kill(-j->group, SIGKILL) != 0 && errno != ESRCH) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}
