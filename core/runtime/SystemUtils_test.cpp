/*
 * Checks time units, timestamps, durations, the stopwatch, the polling wait, error texts and
 * module loading. The stopwatch and most polling tests run under a ScopedVirtualClock, so times
 * can be compared exactly; one more wait uses the real clock with loose bounds. ProbePredicate
 * notes the tick count of each call in a Probe, and Gaps turns these into the pauses WaitUntil
 * made. Some tests change state of the whole process or thread, such as the time zone, the
 * debugger flag and the last error.
 */
#include "core/runtime/SystemUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "core/runtime/StringUtils.h"
#include "platform/win32/testsupport_sysinfo.h"
#include "platform/win32/win32.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::platform::AdvanceVirtualClock;
using qeltest::platform::ScopedVirtualClock;
using qeltest::platform::VirtualSleepCount;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The rows with 9223372036854775 and 9223372036854776 straddle the limit: the first is the largest
// count whose thousandfold still fits, the next one saturates. The unknown unit 9 must leave the
// value alone.
TEST(SystemUtils, ConvertTimeUnit) {
  struct Case {
    std::int64_t value;
    TimeUnit from, to;
    std::int64_t result;
  } cases[] = {
      {1999, TimeUnit::Milliseconds, TimeUnit::Seconds, 1},
      {-1999, TimeUnit::Milliseconds, TimeUnit::Seconds, -1},
      {2, TimeUnit::Seconds, TimeUnit::Nanoseconds, 2000000000},
      {5, TimeUnit::Microseconds, TimeUnit::Microseconds, 5},
      {999999999, TimeUnit::Nanoseconds, TimeUnit::Seconds, 0},
      {1234567, TimeUnit::Microseconds, TimeUnit::Milliseconds, 1234},
      {kMax, TimeUnit::Seconds, TimeUnit::Nanoseconds, kMax},
      {kMin, TimeUnit::Seconds, TimeUnit::Milliseconds, kMin},
      {9223372036854775LL, TimeUnit::Milliseconds, TimeUnit::Microseconds, 9223372036854775000LL},
      {9223372036854776LL, TimeUnit::Milliseconds, TimeUnit::Microseconds, kMax},
      {kMax, TimeUnit::Nanoseconds, TimeUnit::Seconds, 9223372036},
      {7, TimeUnit::Seconds, static_cast<TimeUnit>(9), 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConvertTimeUnit(c.value, c.from, c.to), c.result)
        << c.value << " " << static_cast<int>(c.from) << "->" << static_cast<int>(c.to);
}

// The seconds are read first, so the later reading may already lie in the next second; the bounds
// allow for that one step.
TEST(SystemUtils, GetTimeNowAgreesAcrossUnits) {
  std::int64_t s = GetTimeNow(TimeUnit::Seconds);
  std::int64_t ns = GetTimeNow(TimeUnit::Nanoseconds);
  EXPECT_GT(s, 1600000000);
  EXPECT_LE(ns / 1000000000 - s, 1);
  EXPECT_GE(ns / 1000000000, s);
}

TEST(SystemUtils, FormatTimestamp) {
  // FormatTimestamp writes local time, so the expected texts hold only in a fixed zone. The
  // library takes up the changed variable through tzset.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string out;
  // Five microseconds must read ".000005"; without the leading zeros, ".5" would mean half a
  // second.
  FormatTimestamp(out, TimeUnit::Microseconds, 1700000000LL * 1000000 + 5);
  EXPECT_EQ(out, "2023-11-14T22:13:20.000005+0000");
  FormatTimestamp(out, TimeUnit::Seconds, 1700000000LL);
  EXPECT_EQ(out, "2023-11-14T22:13:20+0000");
  FormatTimestamp(out, TimeUnit::Milliseconds, 1700000000LL * 1000 + 7);
  EXPECT_EQ(out, "2023-11-14T22:13:20.007+0000");
  FormatTimestamp(out, TimeUnit::Nanoseconds, 1700000000LL * 1000000000 + 5123);
  EXPECT_EQ(out, "2023-11-14T22:13:20.000005123+0000");
  FormatTimestamp(out, TimeUnit::Microseconds, 0);  // now
  // The current time cannot be predicted, but its length can: six fraction digits and a numeric
  // offset, as in the sample.
  EXPECT_EQ(out.size(), std::string("2023-11-14T22:13:20.000005+0000").size());
  unsetenv("TZ");
  tzset();
}

TEST(SystemUtils, DurationParts) {
  std::int64_t parts[7];
  SplitDuration(parts, 31LL * 86400000);
  EXPECT_EQ(std::vector<std::int64_t>(parts, parts + 7), (std::vector<std::int64_t>{0, 1, 1, 0, 0, 0, 0}));
  // The row of two years and 5 ms shows that empty parts in between are skipped and do not use up
  // the two places.
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {86400000 + 3600000 + 60000 + 1000, " 1 day 1 hour"},
      {1500, " 1 second 500 milliseconds"},
      {0, " 0 millisecond"},
      {-1, "infinite"},
      {2LL * 365 * 86400000 + 5, " 2 years 5 milliseconds"},
      {120000, " 2 minutes"},
      {1, " 1 millisecond"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ms), c.text) << c.ms;
}

TEST(SystemUtils, ToTimeT) {
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from 0, so this is 2 January 2024, 03:00; the fields not
  // set stay zero.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_isdst = 1;  // ignored: the library decides
  std::int64_t a = ToTimeT(&t);
  t.tm_isdst = 0;
  EXPECT_EQ(a, ToTimeT(&t));
  std::int64_t now = ToTimeT(nullptr);
  EXPECT_LE(std::llabs(now - GetTimeNow(TimeUnit::Seconds)), 1);
}

TEST(SystemUtils, DeadlineCountsUpAndDown) {
  // The virtual clock has to exist before the Deadline, whose constructor already reads the tick
  // count.
  ScopedVirtualClock clock;
  Deadline stopwatch(100);
  AdvanceVirtualClock(40);
  // At 40 of 100 ms the update is refused and the mark stays, so 60 ms more complete the interval.
  EXPECT_FALSE(stopwatch.Update(false));
  EXPECT_EQ(stopwatch.value, 0);
  AdvanceVirtualClock(60);
  EXPECT_TRUE(stopwatch.Update(false));
  EXPECT_EQ(stopwatch.value, 100);
  EXPECT_EQ(stopwatch.lastInterval, 100);
  AdvanceVirtualClock(5);
  // Counted from the start, not from the last update: 40 + 60 + 5.
  EXPECT_EQ(stopwatch.ElapsedMs(), 105);

  Deadline never(-1);
  AdvanceVirtualClock(1000000);
  EXPECT_FALSE(never.Update(false));
  EXPECT_EQ(never.interval, kMax);

  // The default interval lets only forced updates through, which is what ElapsedMs makes. 100 - 60
  // leaves 40; the next 90 ms exceed that, and the value stops at 0.
  Deadline down;
  down.SetCountdown(100);
  AdvanceVirtualClock(60);
  EXPECT_EQ(down.ElapsedMs(), 40);
  AdvanceVirtualClock(90);
  EXPECT_EQ(down.ElapsedMs(), 0);
  AdvanceVirtualClock(10);
  EXPECT_EQ(down.ElapsedMs(), 0);
}

// Record of one wait, passed to the predicate as its argument. With trueAfter 4 the fifth call is
// the first to succeed, which makes four gaps.
struct Probe {
  std::vector<ULONGLONG> calls;
  int trueAfter = -1;  // calls before the predicate holds; -1 never
};

// The call is recorded before the count is compared, so it includes itself: trueAfter 0 succeeds
// at once.
int ProbePredicate(void* arg, void*) {
  auto* p = static_cast<Probe*>(arg);
  p->calls.push_back(GetTickCount64());
  return p->trueAfter >= 0 && static_cast<int>(p->calls.size()) > p->trueAfter;
}

// n calls give n - 1 gaps; a single call gives none.
std::vector<ULONGLONG> Gaps(const std::vector<ULONGLONG>& calls) {
  std::vector<ULONGLONG> gaps;
  for (size_t i = 1; i < calls.size(); ++i) gaps.push_back(calls[i] - calls[i - 1]);
  return gaps;
}

TEST(SystemUtils, WaitUntilPolling) {
  ScopedVirtualClock clock;
  CallbackRecord predicate = CallbackRecord::FromFunction(&ProbePredicate);
  {
    Probe p;
    p.trueAfter = 0;
    EXPECT_TRUE(WaitUntil(predicate, &p, 300, 0));
    EXPECT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(VirtualSleepCount(), 0u);
  }
  {
    Probe p;
    // Without a poll time the pause is a tenth of 300 ms. The last call falls exactly on the
    // time-out because the predicate is asked before the deadline is checked.
    EXPECT_FALSE(WaitUntil(predicate, &p, 300, 0));
    EXPECT_EQ(p.calls.back() - p.calls.front(), 300u);
    for (ULONGLONG g : Gaps(p.calls)) EXPECT_EQ(g, 30u);
  }
  {
    Probe p;
    p.trueAfter = 4;
    // The double negation passes only if WaitUntil returned true. A time-out above 9999 ms selects
    // the pause of 1000 ms.
    EXPECT_FALSE(WaitUntil(predicate, &p, 20000, 0) == false);
    EXPECT_EQ(Gaps(p.calls), (std::vector<ULONGLONG>{1000, 1000, 1000, 1000}));
  }
  {
    Probe p;
    EXPECT_FALSE(WaitUntil(predicate, &p, 50, 500));  // the pause never exceeds the time-out
    EXPECT_EQ(Gaps(p.calls), (std::vector<ULONGLONG>{50}));
  }
  {
    Probe p;
    // Even a zero time-out asks twice, once at the start and once after an empty pause.
    EXPECT_FALSE(WaitUntil(predicate, &p, 0, 0));
    EXPECT_EQ(p.calls.size(), 2u);
  }
  {
    Probe p;
    p.trueAfter = 3;
    // With no time limit only the predicate can end the loop, here on its fourth call.
    EXPECT_TRUE(WaitUntil(predicate, &p, -1, 7));
    EXPECT_EQ(Gaps(p.calls), (std::vector<ULONGLONG>{7, 7, 7}));
  }
}

TEST(SystemUtils, WaitUntilOnTheRealClock) {
  Probe p;
  ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(WaitUntil(CallbackRecord::FromFunction(&ProbePredicate), &p, 40, 0));
  ULONGLONG spent = GetTickCount64() - start;
  // The lower bound is strict, since the wait ends only once 40 ms have passed on the same clock.
  // The upper one just catches a hang and leaves room for a busy machine.
  EXPECT_GE(spent, 40u);
  EXPECT_LT(spent, 5000u);
}

TEST(SystemUtils, FormatErrorText) {
  EXPECT_EQ(FormatErrorText(5), "Error code: 5 (0x5) - Access is denied.\r\n");
  // This is the text built into FormatErrorText for a code without a system message, so no line
  // break follows it.
  EXPECT_EQ(FormatErrorText(126), "Error code: 126 (0x7e) - The specified module could not be found.");
  // A code without any text still gives the head, with nothing after the dash.
  EXPECT_EQ(FormatErrorText(99999), "Error code: 99999 (0x1869f) - ");
  SetLastError(2);
  std::string out;
  FormatErrorText(out, 0xFFFFFFFFu);
  EXPECT_EQ(out, "Error code: 2 (0x2) - The system cannot find the file specified.\r\n");
}

TEST(SystemUtils, IdsAndDebugger) {
  EXPECT_EQ(GetCurrentProcessIdValue(), GetCurrentProcessId());
  EXPECT_NE(GetCurrentThreadIdValue(), 0u);
  qeltest::platform::SetDebuggerPresent(1);
  EXPECT_TRUE(IsDebuggerAttached());
  qeltest::platform::SetDebuggerPresent(0);
  EXPECT_FALSE(IsDebuggerAttached());
  qeltest::platform::SetDebuggerPresent(-1);
  // Empty and null text must print nothing, so only the first call may show up in the captured
  // output.
  testing::internal::CaptureStdout();
  PrintToConsole("line\n");
  PrintToConsole("");
  PrintToConsole(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "line\n");
}

TEST(SystemUtils, ModuleLoadingAndItsNullSafeForms) {
  HMODULE module = LoadLibraryPath(Utf8ToWideString(QEL_RESOURCE_MODULE));
  ASSERT_NE(module, nullptr);
  // The address comes back as a plain pointer and must be cast to the function's real type. It
  // points into the module, so the call has to come before FreeLibrarySafe.
  auto answer = reinterpret_cast<int (*)()>(GetProcAddressSafe(module, "ResourceModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetProcAddressSafe(module, "NoSuchExport"), nullptr);
  FreeLibrarySafe(module);
  EXPECT_EQ(GetProcAddressSafe(nullptr, "ResourceModuleAnswer"), nullptr);
  FreeLibrarySafe(nullptr);  // nothing happens
  EXPECT_EQ(LoadLibraryPath(u"/no/such/module.so"), nullptr);
}

}  // namespace
