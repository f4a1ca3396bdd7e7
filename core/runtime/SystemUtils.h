#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/runtime/CallbackRecord.h"
#include "platform/win32/types.h"

namespace Tessaron::QELDesktopSDK {

// Neighbouring units differ by a factor of 1000.
enum class TimeUnit : std::int32_t { Seconds = 0, Milliseconds = 1, Microseconds = 2, Nanoseconds = 3 };

std::uint64_t GetTickCountMs();
void SleepMs(std::uint32_t ms);
std::uint32_t GetCurrentThreadIdValue();
std::uint32_t GetCurrentProcessIdValue();

// Time since the epoch (UTC) in the unit.
std::int64_t GetTimeNow(TimeUnit unit);
// Multiplies or divides (truncating toward zero) by 1000 per step; a result
// outside the 64-bit range saturates. An unknown unit leaves the value.
std::int64_t ConvertTimeUnit(std::int64_t value, TimeUnit from, TimeUnit to);
// Local time "%Y-%m-%dT%H:%M:%S", the fraction of the second for units
// finer than seconds, then the "%z" offset. time <= 0 means now.
void FormatTimestamp(std::string& out, TimeUnit unit, std::int64_t time);
// Years (365 days), months (30 days), days, hours, minutes, seconds, ms.
void SplitDuration(std::int64_t parts[7], std::int64_t ms);
// " 1 day 1 hour", " 500 milliseconds", "infinite" for a negative value.
std::string FormatDuration(std::int64_t ms);
// mktime of a copy with the daylight-saving flag left to the library;
// null gives the current time in seconds.
std::int64_t ToTimeT(const struct tm* localTime);

// A millisecond stopwatch that can also count down. Copied by value.
struct Deadline {
  std::uint64_t start = 0;
  std::uint64_t lastMark = 0;
  std::int64_t value = 0;
  std::int64_t interval = 0;
  std::int64_t lastInterval = 0;
  bool countDown = false;

  // A negative interval never lets an unforced update through.
  explicit Deadline(std::int64_t intervalMs = -1);
  void SetInterval(std::int64_t intervalMs);
  // Counts down from ms, starting now.
  void SetCountdown(std::int64_t ms);
  // Without force, nothing happens until the interval has passed since the
  // last update. Returns whether it updated.
  bool Update(bool force);
  // Elapsed, or in count-down mode remaining, milliseconds.
  std::int64_t ElapsedMs();
};

// Polls predicate(argument) until it is true or the time-out passed since
// the start (negative: never). poll < 1 chooses a tenth of the time-out
// (1000 ms for long or endless time-outs). Returns the last result.
bool WaitUntil(const CallbackRecord& predicate, void* argument, std::int64_t timeoutMs, std::int64_t pollMs);

// "Error code: 5 (0x5) - Access is denied.\r\n"; 0xFFFFFFFF takes the
// calling thread's last error.
void FormatErrorText(std::string& out, std::uint32_t code);
std::string FormatErrorText(std::uint32_t code);

bool IsDebuggerAttached();
void PrintToConsole(const char* text);

// Whether the process runs as LocalSystem or LocalService; the cached form
// asks once per process.
bool IsLocalSystemOrService();
bool IsLocalSystemOrServiceCached();

// The first call remembers the host's UI thread; true on that thread.
bool IsHostUIThread();
// Fixes the UI-thread probe on the calling thread, then invokes callback
// with argument, resets the record and returns its result.
int CallAfterHostUIThreadProbe(CallbackRecord& callback, void* argument);

// Module loading; the null-safe forms do nothing with a null module.
HMODULE LoadLibraryPath(const std::u16string& path);
void* GetProcAddressSafe(HMODULE module, const char* name);
void FreeLibrarySafe(HMODULE module);

}  // namespace Tessaron::QELDesktopSDK
