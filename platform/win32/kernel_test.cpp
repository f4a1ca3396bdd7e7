/*
 * Checks the event, mutex, thread, wait and pipe behaviour that Win32 code depends on, through
 * real handles and real threads. Zero timeouts serve as polls of an object's state, while waits
 * that depend on another thread's progress get ten seconds so that a slow machine does not fail
 * them. The pipe tests wrap raw descriptors in FdObject, and the last test reads a wake-up counter
 * to see whether a waiter was disturbed.
 */
#include "platform/win32/kernel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/win32/kernel_object.h"

namespace {

TEST(KernelObjects, AutoResetEventWakesOneWaitThenResets) {
  HANDLE ev = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  // The first wait consumed the signal, so this poll finds the event unset. The cast matches the
  // DWORD result, as WAIT_TIMEOUT is a signed long constant.
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(CloseHandle(ev));
}

TEST(KernelObjects, ManualResetEventStaysSignalledUntilReset) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread t([&] { SetEvent(ev); });
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  t.join();
  // Still signalled, because the wait above left a manual-reset event as it was.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ResetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(ev);
}

TEST(KernelObjects, MutexIsRecursiveAndOwnedByOneThread) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // 12345 is no wait result, so a thread that failed to store one would show.
  std::atomic<DWORD> other{12345};
  std::thread([&] {
    other = WaitForSingleObject(m, 0);
    EXPECT_FALSE(ReleaseMutex(m));  // not the owner
  }).join();
  EXPECT_EQ(other.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  // Two waits took the mutex twice, so two releases free it; the third finds no owner and fails.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  std::thread([&] { other = WaitForSingleObject(m, 0); ReleaseMutex(m); }).join();
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);
  CloseHandle(m);
}

// Hands the pointer's value back as the exit code, so the 42 passed to CreateThread must come out
// of GetExitCodeThread.
DWORD ReturnParam(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }

TEST(KernelObjects, ThreadHandleSignalsAtExitWithItsCode) {
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, &ReturnParam, reinterpret_cast<LPVOID>(42), 0, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(t), tid);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(t);
}

TEST(KernelObjects, SuspendedThreadRunsOnlyAfterResume) {
  // Static because a lambda passed as LPTHREAD_START_ROUTINE cannot capture. It is cleared below
  // so that a repeated run in one process starts from false.
  static std::atomic<bool> ran{false};
  ran = false;
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { ran = true; return 7; }, nullptr, CREATE_SUSPENDED,
                          nullptr);
  // The 30 ms give a thread that wrongly started time to show itself.
  EXPECT_EQ(WaitForSingleObject(t, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(ran.load());
  ResumeThread(t);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(ran.load());
  CloseHandle(t);
}

TEST(KernelObjects, WaitAnyGivesTheFirstSignalledIndexAndWaitAllNeedsEvery) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE both[2] = {a, b};
  // Only b is signalled, at index 1, so the result is 0 + 1. Both events are manual-reset, so this
  // wait leaves b set for the wait-all below.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(KernelObjects, InvalidAndClosedHandlesFail) {
  // Created signalled, so a wait that still reached the event after the close would return
  // WAIT_OBJECT_0 instead of WAIT_FAILED.
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_FALSE(CloseHandle(ev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(nullptr));
}

TEST(KernelObjects, WritingToAPipeWithoutReaderFailsInsteadOfKillingTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // FdObject owns its descriptor, so closing the handle closes the pipe end and the test never
  // calls close itself.
  HANDLE r = qel_platform::InsertHandle(std::make_shared<qel_platform::FdObject>(fds[0], true));
  HANDLE w = qel_platform::InsertHandle(std::make_shared<qel_platform::FdObject>(fds[1], true));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "abc", 3, &n, nullptr));
  char buf[8];
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 3u);
  // With the only read end gone, a write raises SIGPIPE, which by default ends the process;
  // WriteFile has to report ERROR_NO_DATA instead.
  CloseHandle(r);
  EXPECT_FALSE(WriteFile(w, "abc", 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  CloseHandle(w);
}

TEST(KernelObjects, ReadingAPipeWhoseWriterClosedReportsBrokenPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  HANDLE r = qel_platform::InsertHandle(std::make_shared<qel_platform::FdObject>(fds[0], true));
  HANDLE w = qel_platform::InsertHandle(std::make_shared<qel_platform::FdObject>(fds[1], true));
  // An empty pipe with no writer reads as end of data at once, so the read below cannot block.
  CloseHandle(w);
  char buf[8];
  // Starts at 99 to prove that the failed read itself stores 0.
  DWORD n = 99;
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(n, 0u);
  CloseHandle(r);
}

}  // namespace

#include "platform/win32/testsupport_kernel.h"

namespace {

// A thread waiting on one object is not woken by changes of other objects,
// as on Windows; its own object still wakes it, in single and multiple waits.
TEST(KernelObjects, EachObjectWakesOnlyItsOwnWaiters) {
  struct Case {
    const char* label;
    bool waitAll;
  } cases[] = {{"wait for one", false}, {"wait for all", true}};
  for (const auto& c : cases) {
    HANDLE mine = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Signalled from the start and manual-reset, so in the wait-all case only mine holds the
    // waiter back.
    HANDLE mineToo = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE otherMutex = CreateMutexW(nullptr, FALSE, nullptr);
    std::atomic<bool> waiting{false};
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] {
      HANDLE handles[] = {mine, mineToo};
      waiting = true;
      result = c.waitAll ? WaitForMultipleObjects(2, handles, TRUE, 10000) : WaitForSingleObject(mine, 10000);
    });
    while (!waiting.load()) std::this_thread::yield();
    // Let the waiter go to sleep: its wake-ups are what is counted.
    const auto sleepingSince = qeltest::platform::KernelWaiterWakeups();
    // If every change of the other objects woke the waiter, 1000 rounds could add far more than
    // the 50 wake-ups allowed below.
    for (int i = 0; i < 1000; ++i) {
      SetEvent(other);
      ResetEvent(other);
      WaitForSingleObject(otherMutex, INFINITE);
      ReleaseMutex(otherMutex);
    }
    const auto wakeups = qeltest::platform::KernelWaiterWakeups() - sleepingSince;
    EXPECT_LT(wakeups, 50u) << c.label;
    SetEvent(mine);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0) << c.label;
    // Closed only after the join, since the waiter uses two of them.
    for (HANDLE h : {mine, mineToo, other, otherMutex}) CloseHandle(h);
  }
}

}  // namespace
