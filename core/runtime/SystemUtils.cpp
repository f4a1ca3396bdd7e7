/*
 * Wraps the system's clock, thread, module and error-text calls and builds unit conversion,
 * duration text, a stopwatch and a polling wait on top. Two clocks are kept apart: timestamps use
 * the wall clock, while Deadline and WaitUntil measure with the tick count, which a change of the
 * system time does not move. Unit arithmetic relies on the numeric order of TimeUnit, one step
 * being a factor of 1000. WaitUntil sleeps between predicate calls and lets a Deadline decide when
 * to give up.
 */
#include "core/runtime/SystemUtils.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// An enum can be cast from any integer, and the value is used below as a number of steps, so it is
// checked first.
bool ValidUnit(TimeUnit u) { return static_cast<std::int32_t>(u) >= 0 && static_cast<std::int32_t>(u) <= 3; }

// Callers pass at most 3 steps, the distance between the outermost units, so the result stays
// within 1000000000.
std::int64_t PowerOf1000(int steps) {
  std::int64_t f = 1;
  for (int i = 0; i < steps; ++i) f *= 1000;
  return f;
}

// The number of digits of the unit's fraction of a second.
int FractionDigits(TimeUnit u) { return 3 * static_cast<int>(u); }

}  // namespace

std::uint64_t GetTickCountMs() { return GetTickCount64(); }
void SleepMs(std::uint32_t ms) { Sleep(ms); }
std::uint32_t GetCurrentThreadIdValue() { return GetCurrentThreadId(); }
std::uint32_t GetCurrentProcessIdValue() { return GetCurrentProcessId(); }

// Seconds and nanoseconds are converted separately and added: 5 s and 7900000 ns become 5000 + 7 =
// 5007 ms. A failed clock read gives 0, an unknown unit gives seconds.
std::int64_t GetTimeNow(TimeUnit unit) {
  std::timespec ts{};
  if (std::timespec_get(&ts, TIME_UTC) == 0) return 0;
  std::int64_t seconds = static_cast<std::int64_t>(ts.tv_sec);
  if (unit == TimeUnit::Seconds || !ValidUnit(unit)) return seconds;
  std::int64_t whole = ConvertTimeUnit(seconds, TimeUnit::Seconds, unit);
  std::int64_t fraction = ConvertTimeUnit(static_cast<std::int64_t>(ts.tv_nsec), TimeUnit::Nanoseconds, unit);
  return whole + fraction;
}

std::int64_t ConvertTimeUnit(std::int64_t value, TimeUnit from, TimeUnit to) {
  if (from == to || !ValidUnit(from) || !ValidUnit(to)) return value;
  int steps = static_cast<int>(to) - static_cast<int>(from);
  if (steps < 0) return value / PowerOf1000(-steps);
  std::int64_t factor = PowerOf1000(steps);
  // Dividing the limits avoids the signed overflow that testing the product would cause. From
  // milliseconds to microseconds, 9223372036854775 is still multiplied; one more saturates.
  if (value > kMax / factor) return kMax;
  if (value < kMin / factor) return kMin;
  return value * factor;
}

void FormatTimestamp(std::string& out, TimeUnit unit, std::int64_t time) {
  out.clear();
  // The unit has to be settled first, because both the current time and the divisor below depend
  // on it.
  if (!ValidUnit(unit)) unit = TimeUnit::Seconds;
  if (time <= 0) time = GetTimeNow(unit);
  std::int64_t perSecond = PowerOf1000(static_cast<int>(unit));
  __time64_t seconds = time / perSecond;
  struct tm local {};
  if (_localtime64_s(&local, &seconds) != 0) return;
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  out.append(buffer, n);
  if (unit != TimeUnit::Seconds) {
    // The fraction keeps the unit's own width (3, 6 or 9 digits), so it
    // always reads as a decimal fraction of the second.
    std::snprintf(buffer, sizeof buffer, ".%0*" PRId64, FractionDigits(unit), time % perSecond);
    out.append(buffer);
  }
  // strftime has no field for fractions, so the offset needs a second call after the fraction is
  // in place.
  n = std::strftime(buffer, sizeof buffer, "%z", &local);
  out.append(buffer, n);
}

// Each size takes its whole units and hands the remainder on, so the sizes must descend and end in
// 1 for nothing to be left over.
void SplitDuration(std::int64_t parts[7], std::int64_t ms) {
  static constexpr std::int64_t kSizes[7] = {365LL * 86400000, 30LL * 86400000, 86400000, 3600000, 60000, 1000, 1};
  for (int i = 0; i < 7; ++i) {
    parts[i] = ms / kSizes[i];
    ms %= kSizes[i];
  }
}

std::string FormatDuration(std::int64_t ms) {
  if (ms < 0) return "infinite";
  static const char* const kNames[7] = {"year", "month", "day", "hour", "minute", "second", "millisecond"};
  std::int64_t parts[7];
  SplitDuration(parts, ms);
  std::string out;
  int written = 0;
  // Stops after the two largest non-zero parts and drops the rest without rounding: 90061000 ms
  // gives " 1 day 1 hour", the minute and second being left out.
  for (int i = 0; i < 7 && written < 2; ++i) {
    // The exception for the last part lets a zero duration print " 0 millisecond" instead of
    // nothing.
    if (parts[i] == 0 && !(ms == 0 && i == 6)) continue;
    out += " " + std::to_string(parts[i]) + " " + kNames[i];
    if (parts[i] >= 2) out += "s";
    ++written;
  }
  return out;
}

std::int64_t ToTimeT(const struct tm* localTime) {
  if (localTime == nullptr) return GetTimeNow(TimeUnit::Seconds);
  // mktime rewrites the structure it is given, so the caller's fields are protected by the copy.
  struct tm copy = *localTime;
  copy.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&copy));
}

Deadline::Deadline(std::int64_t intervalMs) {
  start = lastMark = GetTickCountMs();
  SetInterval(intervalMs);
}

void Deadline::SetInterval(std::int64_t intervalMs) { interval = intervalMs < 0 ? kMax : intervalMs; }

void Deadline::SetCountdown(std::int64_t ms) {
  countDown = true;
  value = ms < 0 ? 0 : ms;
  start = lastMark = GetTickCountMs();
}

// The interval runs from the last successful update. Counting down subtracts the time since start
// and then moves start, or the same time would be subtracted twice; counting up leaves start in
// place, so value is the total.
bool Deadline::Update(bool force) {
  std::uint64_t now = GetTickCountMs();
  std::int64_t sinceMark = static_cast<std::int64_t>(now - lastMark);
  if (!force && sinceMark < interval) return false;
  std::int64_t elapsed = static_cast<std::int64_t>(now - start);
  if (countDown) {
    value -= elapsed;
    if (value < 0) value = 0;
    start = now;
  } else {
    value = elapsed;
  }
  lastInterval = sinceMark;
  lastMark = now;
  return true;
}

// The forced update also moves lastMark, so reading the time restarts the interval for unforced
// updates.
std::int64_t Deadline::ElapsedMs() {
  Update(true);
  return value;
}

// The predicate is asked once before any sleep, so a condition that already holds costs no wait.
// After each pause it is asked before the deadline is checked, which gives it a last chance once
// the time is up.
bool WaitUntil(const CallbackRecord& predicate, void* argument, std::int64_t timeoutMs, std::int64_t pollMs) {
  bool result = predicate.Invoke(argument) != 0;
  if (result) return true;
  Deadline deadline(timeoutMs);
  std::int64_t pause;
  if (pollMs >= 1)
    pause = pollMs;
  else if (timeoutMs >= 0 && timeoutMs <= 9999)
    pause = timeoutMs / 10;
  else
    pause = 1000;
  if (timeoutMs >= 1 && pause > timeoutMs) pause = timeoutMs;
  if (pause > 0xFFFFFFFFLL) pause = 0xFFFFFFFFLL;
  for (;;) {
    SleepMs(static_cast<std::uint32_t>(pause));
    result = predicate.Invoke(argument) != 0;
    // A refused Update leaves lastMark alone, so the interval still runs from the start of the
    // wait.
    if (result || deadline.Update(false)) break;
  }
  return result;
}

void FormatErrorText(std::string& out, std::uint32_t code) {
  // Read before any other system call, which could overwrite the thread's last error.
  if (code == 0xFFFFFFFFu) code = GetLastError();
  std::string text;
  LPWSTR buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer through the pointer,
  // hence the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders in the message as
  // they are, since no arguments are passed.
  DWORD chars = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                               reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (chars > 0 && buffer) text = WideToUtf8String(std::u16string(buffer, chars));
  if (buffer) LocalFree(buffer);
  if (text.empty() && code == ERROR_MOD_NOT_FOUND) text = "The specified module could not be found.";
  char head[64];
  std::snprintf(head, sizeof head, "Error code: %u (0x%x) - ", code, code);
  out = head + text;
}

std::string FormatErrorText(std::uint32_t code) {
  std::string out;
  FormatErrorText(out, code);
  return out;
}

bool IsDebuggerAttached() { return IsDebuggerPresent() != FALSE; }

void PrintToConsole(const char* text) {
  // Going through "%s" keeps percent signs in the text from being read as format fields.
  if (text && *text) std::printf("%s", text);
}

}  // namespace Tessaron::QELDesktopSDK

namespace Tessaron::QELDesktopSDK {

HMODULE LoadLibraryPath(const std::u16string& path) { return LoadLibraryW(path.c_str()); }

void* GetProcAddressSafe(HMODULE module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

void FreeLibrarySafe(HMODULE module) {
  if (module) FreeLibrary(module);
}

}  // namespace Tessaron::QELDesktopSDK
