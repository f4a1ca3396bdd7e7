/*
 * Gathers processes in a Windows job object, made at the first Adopt, so that one call in
 * TerminateAll ends them together.
 */
#include "core/runtime/ProcessJob.h"

#include "core/runtime/ProcessLauncher.h"

namespace Tessaron::QELDesktopSDK {

ProcessJob::ProcessJob() = default;

ProcessJob::~ProcessJob() {
  // No kill-on-close limit is set on the job, so its processes go on running.
  if (job_) CloseHandle(job_);
}

bool ProcessJob::Adopt(std::int64_t pid) {
  if (!job_) job_ = CreateJobObjectW(nullptr, nullptr);
  if (!job_) return false;
  HANDLE process = OpenProcessWithFallback(PROCESS_SET_QUOTA | PROCESS_TERMINATE, pid);
  if (!process) return false;
  const bool ok = AssignProcessToJobObject(job_, process) != FALSE;
  CloseHandle(process);
  // Stays true once a process has joined, even if a later Adopt fails.
  adopted_ = adopted_ || ok;
  return ok;
}

bool ProcessJob::TerminateAll() {
  if (!job_ || !adopted_) return true;
  const bool ok = TerminateJobObject(job_, 1) != FALSE;
  // The group is gone: a new process needs a fresh job.
  CloseHandle(job_);
  job_ = nullptr;
  adopted_ = false;
  return ok;
}

}  // namespace Tessaron::QELDesktopSDK
