/*
 * Tests the locks, the event and the thread wrapper with real threads. Gates made of Win32 events
 * hold a thread body at a known point, so its running state can be checked without relying on
 * timing. Where ownership matters, the check is made from a second thread, because the mutexes let
 * their owner in again.
 */
#include "core/runtime/StdThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/runtime/StdEvent.h"
#include "core/runtime/StdMutex.h"
#include "core/runtime/StdNamedMutex.h"
#include "platform/win32/win32.h"
#include "tests/support/testsupport_Common.h"

namespace Tessaron::QELDesktopSDK {
namespace {

TEST(StdMutexTest, RecursiveAndNeverUnderflows) {
  StdMutex m;
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());
  m.Unlock();
  m.Unlock();
  m.Unlock();  // a third unlock: no underflow, the lock stays usable
  std::atomic<int> inside{0};
  // A second thread has to try: this one could lock again even if a level had been left over.
  std::thread t([&] {
    StdMutexLock g(&m);
    EXPECT_TRUE(g.IsLocked());
    inside = 1;
  });
  t.join();
  EXPECT_EQ(inside.load(), 1);
  ASSERT_TRUE(m.Lock());
  m.Unlock();
}

TEST(StdMutexTest, ExcludesOtherThreads) {
  StdMutex m;
  int counter = 0;  // plain: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        StdMutexLock g(&m);
        // Locks a second time to show that the inner unlock does not let others in. Four threads
        // of 500 rounds must give exactly 2000.
        StdMutexLock again(&m);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 2000);
}

TEST(StdEventTest, RemembersOneSignalAndTimesOutAfterItsSlice) {
  StdEvent ev(50);
  ev.Signal();
  // Merges with the first signal, so the second Wait below has nothing to take and times out.
  ev.Signal();
  ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(ev.Wait());
  EXPECT_LT(GetTickCount64() - start, 50u);
  start = GetTickCount64();
  EXPECT_FALSE(ev.Wait());
  // One millisecond below the slice, as slack for the tick counter.
  EXPECT_GE(GetTickCount64() - start, 49u);
}

TEST(StdEventTest, ASignalWakesAWaiter) {
  StdEvent ev(10000);  // the wait must end by the signal, not the slice
  std::atomic<bool> waiting{false}, got{false};
  std::thread waiter([&] {
    waiting = true;
    got = ev.Wait();
  });
  // The flag is set just before Wait is entered, so the signal may still come first. It is then
  // remembered, and the test passes in either order.
  ASSERT_TRUE(qeltest::WaitFor([&] { return waiting.load(); }));
  ev.Signal();
  const ULONGLONG start = GetTickCount64();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_LT(GetTickCount64() - start, 5000u);
}

TEST(StdEventTest, DefaultSliceIsOneSecond) { EXPECT_EQ(StdEvent::kDefaultWaitMs, 1000u); }

// Both events are manual-reset and stay set, so setting one before the other side waits loses
// nothing.
struct Gate {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Gate() {
    CloseHandle(release);
    CloseHandle(entered);
  }
};

// The callback keeps only a pointer, so the gate must outlive the body. The wait is bounded at ten
// seconds so that a failed test cannot leave the thread hanging.
CallbackRecord GatedBody(Gate* gate, int result) {
  return MakeFunctionCallback([gate, result](void*&) {
    SetEvent(gate->entered);
    WaitForSingleObject(gate->release, 10000);
    return result;
  });
}

TEST(StdThreadTest, LifecycleStatesAndJoin) {
  Gate gate;
  StdThread t;
  EXPECT_EQ(t.GetExitCode(), -2);
  EXPECT_EQ(t.GetThreadId(), 0);
  std::int64_t id = t.Start(GatedBody(&gate, 7));
  EXPECT_GT(id, 0);
  // ThreadRoutine stores the id and exit code before it calls the body, so both are settled once
  // the gate is entered.
  ASSERT_EQ(WaitForSingleObject(gate.entered, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_EQ(t.GetExitCode(), -1);
  EXPECT_EQ(t.Start(GatedBody(&gate, 8)), id);  // running: nothing new starts
  // A timeout of 0 only polls, and must leave the running thread as it was.
  EXPECT_FALSE(t.Join(0));
  EXPECT_TRUE(t.IsRunning());
  SetEvent(gate.release);
  EXPECT_TRUE(t.Join(INFINITE));
  EXPECT_FALSE(t.IsRunning());
  // 7 and not 8 confirms that the second Start's body never ran.
  EXPECT_EQ(t.GetExitCode(), 7);
  // The handle is closed by now; Join answers from the idle id alone.
  EXPECT_TRUE(t.Join(0));

  // Runs again on a new thread after the end.
  Gate again;
  // Opened in advance, so the body runs straight through.
  SetEvent(again.release);
  EXPECT_GT(t.Start(GatedBody(&again, 9)), 0);
  EXPECT_TRUE(t.Join(INFINITE));
  EXPECT_EQ(t.GetExitCode(), 9);
  EXPECT_EQ(t.Start(CallbackRecord()), static_cast<std::int64_t>(GetCurrentThreadId()));  // empty body
}

TEST(StdThreadTest, DestroyingTheObjectWhileTheBodyRunsIsSafe) {
  Gate gate;
  std::atomic<bool> finished{false};
  {
    // Heap-allocated, so that a late write by the thread would hit freed memory. The gate and the
    // flag live outside this block because the body still uses them.
    auto t = std::make_unique<StdThread>(MakeFunctionCallback([&](void*&) {
      SetEvent(gate.entered);
      WaitForSingleObject(gate.release, 10000);
      // Set after the last use of the gate, so the test may end once it sees the flag.
      finished = true;
      return 3;
    }));
    ASSERT_EQ(WaitForSingleObject(gate.entered, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  }  // destroyed here, body still waiting
  SetEvent(gate.release);
  EXPECT_TRUE(qeltest::WaitFor([&] { return finished.load(); }));
  // ASan reports a write into the freed object if the thread touched it.
}

TEST(StdThreadTest, ThreadNameIsSetForTheCallingThread) {
  char name[32] = {0};
  StdThread t(MakeFunctionCallback([&](void*&) {
    SetThreadName("QELTimer");
    // A null name must leave the one just set in place.
    SetThreadName(nullptr);
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return 0;
  }));
  // Besides waiting, this makes the thread's write to name visible before it is compared.
  EXPECT_TRUE(t.Join(INFINITE));
  EXPECT_STREQ(name, "QELTimer");
}

TEST(StdNamedMutexTest, SecondHolderInAnotherThreadDoesNotGetIt) {
  qeltest::TempDir dir;
  StdNamedMutex a(u"QelNamedTest-" + std::u16string(u"lock"));
  EXPECT_TRUE(a.IsOwned());
  EXPECT_TRUE(a.TryLock());
  bool other = true;
  // Needs another thread, since a Win32 mutex would grant its owner a second hold.
  std::thread([&] {
    StdNamedMutex b(u"QelNamedTest-lock");
    other = b.IsOwned() || b.TryLock();
    // The mutex was opened although it could not be taken.
    EXPECT_TRUE(b.HasHandle());
  }).join();
  EXPECT_FALSE(other);
  a.Unlock();
  std::thread([&] {
    // Its destructor releases the mutex as the thread ends.
    StdNamedMutex b(u"QelNamedTest-lock");
    other = b.TryLock();
  }).join();
  EXPECT_TRUE(other);

  StdNamedMutex bad(u"Bad\\Name\\Here");  // not a valid object name: goes on unlocked
  EXPECT_FALSE(bad.IsOwned());
  EXPECT_FALSE(bad.HasHandle());
  // Braces are needed: with parentheses this would declare a function.
  StdNamedMutex none{std::u16string()};
  EXPECT_FALSE(none.HasHandle());
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
