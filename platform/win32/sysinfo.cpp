/*
 * Answers clock, wait, id, debugger and local-time calls from Linux, with overrides for tests.
 * While g_virtual is set, the tick counts read g_virtualNow and Sleep moves it forward instead of
 * waiting. The overrides are process-wide atomics, so a change reaches all threads.
 */
#include "platform/win32/sysinfo.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/win32/testsupport_sysinfo.h"

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<ULONGLONG> g_virtualNow{0};
std::atomic<ULONGLONG> g_virtualSleeps{0};
// Negative asks /proc; 0 or above forces the answer.
std::atomic<int> g_debuggerOverride{-1};

ULONGLONG MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Part milliseconds are cut off: 5 s and 250,999,999 ns give 5250.
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ULL;
}

// Reads TracerPid from /proc/self/status: non-zero while a tracer (a
// debugger) is attached.
bool HasTracer() {
  FILE* f = std::fopen("/proc/self/status", "re");
  // Without a readable /proc the answer is that no debugger is attached.
  if (!f) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      tracer = std::strtol(line + 10, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return tracer != 0;
}

}  // namespace

ULONGLONG GetTickCount64() {
  if (g_virtual.load(std::memory_order_acquire)) return g_virtualNow.load(std::memory_order_acquire);
  return MonotonicMs();
}

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; compare times by unsigned
// subtraction.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) {
  if (g_virtual.load(std::memory_order_acquire)) {
    g_virtualSleeps.fetch_add(1, std::memory_order_relaxed);
    g_virtualNow.fetch_add(milliseconds, std::memory_order_acq_rel);
    // Gives other threads a turn, since a loop polling with Sleep no longer blocks here.
    std::this_thread::yield();
    return;
  }
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  // 1500 ms becomes 1 s and 500,000,000 ns. nanosleep writes the time left back into req, so a
  // wait interrupted by a signal resumes instead of starting over.
  timespec req{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL IsDebuggerPresent() {
  int forced = g_debuggerOverride.load(std::memory_order_relaxed);
  if (forced >= 0) return forced ? TRUE : FALSE;
  return HasTracer() ? TRUE : FALSE;
}

errno_t _localtime64_s(struct tm* out, const __time64_t* time) {
  if (out == nullptr || time == nullptr) return EINVAL;
  time_t t = static_cast<time_t>(*time);
  // Times before 1970 are refused here, even though localtime_r could convert them.
  if (*time < 0 || localtime_r(&t, out) == nullptr) {
    std::memset(out, 0xff, sizeof *out);  // as the runtime does for a bad time
    return EINVAL;
  }
  return 0;
}

namespace qeltest::platform {

void UseVirtualClock(ULONGLONG startMs) {
  g_virtualNow.store(startMs, std::memory_order_release);
  g_virtualSleeps.store(0, std::memory_order_relaxed);
  // Set last, with release order: a thread that sees the flag on also sees the new start time and
  // not a stale one.
  g_virtual.store(true, std::memory_order_release);
}

void AdvanceVirtualClock(ULONGLONG ms) { g_virtualNow.fetch_add(ms, std::memory_order_acq_rel); }

void UseRealClock() { g_virtual.store(false, std::memory_order_release); }

ULONGLONG VirtualSleepCount() { return g_virtualSleeps.load(std::memory_order_relaxed); }

void SetDebuggerPresent(int state) { g_debuggerOverride.store(state, std::memory_order_relaxed); }

}  // namespace qeltest::platform
