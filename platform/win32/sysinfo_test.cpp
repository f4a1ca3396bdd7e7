/*
 * Checks the clock, id, debugger and local-time calls, partly through the test overrides and
 * partly against the running system. The clock, the debugger override and TZ are process-wide, so
 * each test that changes one resets it before ending.
 */
#include "platform/win32/sysinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/win32/testsupport_sysinfo.h"

namespace {

TEST(Win32SysInfo, VirtualClockAdvancesOnSleep) {
  {
    qeltest::platform::ScopedVirtualClock clock(5000);
    EXPECT_EQ(GetTickCount64(), 5000u);
    Sleep(250);
    EXPECT_EQ(GetTickCount64(), 5250u);
    EXPECT_EQ(GetTickCount(), 5250u);
    qeltest::platform::AdvanceVirtualClock(10);
    EXPECT_EQ(GetTickCount64(), 5260u);
    // Only Sleep is counted; AdvanceVirtualClock moves the time without adding to it.
    EXPECT_EQ(qeltest::platform::VirtualSleepCount(), 1u);
  }
  // The scope has ended, so this reads the real clock and the Sleep below truly waits.
  ULONGLONG a = GetTickCount64();
  Sleep(20);
  EXPECT_GE(GetTickCount64() - a, 20u);
}

TEST(Win32SysInfo, Ids) {
  DWORD main = GetCurrentThreadId();
  DWORD other = 0;
  // join makes the write to other visible before it is read.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(main, 0u);
  EXPECT_NE(other, main);
  EXPECT_EQ(GetCurrentThreadId(), main);
  EXPECT_EQ(GetCurrentProcessId(), GetCurrentProcessId());
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

TEST(Win32SysInfo, DebuggerFromTracerPid) {
  // The test itself does not run under a tracer (unless debugged).
  const char* traced = std::getenv("QEL_UNDER_DEBUGGER");
  if (!traced) {
    EXPECT_FALSE(IsDebuggerPresent());
  }
  qeltest::platform::SetDebuggerPresent(1);
  EXPECT_TRUE(IsDebuggerPresent());
  qeltest::platform::SetDebuggerPresent(-1);
}

TEST(Win32SysInfo, LocalTime) {
  // Fixes the zone, as a local offset could move the result to another day.
  setenv("TZ", "UTC", 1);
  tzset();
  struct tm t {};
  // One day after the epoch: 2 January 1970, with tm_year counted from 1900.
  __time64_t when = 86400;
  EXPECT_EQ(_localtime64_s(&t, &when), 0);
  EXPECT_EQ(t.tm_mday, 2);
  EXPECT_EQ(t.tm_year, 70);
  __time64_t negative = -1;
  EXPECT_NE(_localtime64_s(&t, &negative), 0);
  EXPECT_NE(_localtime64_s(nullptr, &when), 0);
  EXPECT_NE(_localtime64_s(&t, nullptr), 0);
  unsetenv("TZ");
  tzset();
}

}  // namespace
