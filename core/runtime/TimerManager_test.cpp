/*
 * Drives TimerManager with a clock the tests set, so periods, slack and idle time are checked
 * without real waiting. The fixture works in manual mode: TickAt moves the clock and ticks on the
 * test's own thread, and the recorder notes what fired and when. A separate test lets the real
 * thread run against the same kind of clock, and the last one goes through the process-wide
 * instance.
 */
#include "core/runtime/TimerManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/testsupport_Common.h"

namespace Tessaron::QELDesktopSDK {
namespace {

// Manual mode with a clock the test moves.
class TimerTest : public ::testing::Test {
 protected:
  // Manual mode comes before any timer is set, so no test of this fixture starts the thread.
  TimerTest() : timers_([this] { return now_.load(); }) { timers_.SetTimerImpl("_ManualTrigger", 0, CallbackRecord()); }

  // Records the timer's name, or `tag` when given, with the time it fired.
  CallbackRecord Recorder(const std::string& tag = "") {
    // Tick passes the address of its copied map item, which stays valid only during the call, so
    // the name is copied out.
    return MakeFunctionCallback([this, tag](void*& arg) {
      auto* item = static_cast<TimerManager::TimerItem*>(arg);
      fired_.push_back((tag.empty() ? item->first : tag) + "@" + std::to_string(now_.load()));
      return 0;
    });
  }
  // Times less than 991 ms after the last effective tick do nothing, which is why most tests step
  // by whole seconds.
  void TickAt(std::uint64_t t) {
    now_ = t;
    timers_.SetTimerImpl("", 0, CallbackRecord());  // "tick now", as the worker does
  }

  // Declared before timers_, so the clock and the record exist before the manager that uses them
  // and outlive it.
  std::atomic<std::uint64_t> now_{100000};
  std::vector<std::string> fired_;
  TimerManager timers_;
};

// Set at 100000 with 2000 ms: the tick at 101000 is too early, 102000 fires and becomes the new
// start, so 104000 is next and 105000 is early again.
TEST_F(TimerTest, RepeatingTimerFiresEachPeriod) {
  ASSERT_TRUE(timers_.SetTimerImpl("A", 2, Recorder()));
  EXPECT_TRUE(timers_.IsManualMode());
  for (std::uint64_t t = 101000; t <= 105000; t += 1000) TickAt(t);
  EXPECT_EQ(fired_, (std::vector<std::string>{"A@102000", "A@104000"}));
  EXPECT_FALSE(timers_.IsThreadRunning());
}

// At 100995 the timer has waited 995 ms of 1000, which is 5 ms short and within the slack. Tick
// erases it before the callback runs.
TEST_F(TimerTest, OneShotFiresOnceAndIsGone) {
  timers_.SetTimerImpl("Once", -1, Recorder());
  TickAt(100995);  // up to 10 ms early counts as due
  TickAt(102000);
  TickAt(103000);
  EXPECT_EQ(fired_, (std::vector<std::string>{"Once@100995"}));
  EXPECT_FALSE(timers_.HasTimer("Once"));
}

TEST_F(TimerTest, TicksCloserThanASecondDoNothing) {
  timers_.SetTimerImpl("A", 1, Recorder());
  TickAt(101000);
  ASSERT_EQ(fired_.size(), 1u);
  TickAt(101500);  // 500 ms after the last tick
  TickAt(101985);  // 985 ms after it: too early as well
  EXPECT_EQ(fired_.size(), 1u);
  // The timer itself last fired at 101000, so it is due by the same 5 ms margin as the tick.
  TickAt(101995);  // 995 ms: runs
  EXPECT_EQ(fired_.size(), 2u);
}

// The edge lies between 991 and 990 ms elapsed: 991 - 1000 is -9, above -10, while 990 - 1000 is
// exactly -10 and fails.
TEST_F(TimerTest, TheTenMillisecondSlack) {
  EXPECT_TRUE(TimerManager::IsDue(1995, 1000, 1000));
  EXPECT_TRUE(TimerManager::IsDue(1991, 1000, 1000));
  EXPECT_FALSE(TimerManager::IsDue(1990, 1000, 1000));
  EXPECT_FALSE(TimerManager::IsDue(1985, 1000, 1000));
}

TEST_F(TimerTest, ReplacingRemovingAndZeroPeriods) {
  timers_.SetTimerImpl("A", 5, Recorder("old A"));
  now_ = 101000;
  timers_.SetTimerImpl("A", 2, Recorder("new A"));  // replaces callback, interval and start
  // Counted from the first setting, two seconds would be up here; the replacement restarted the
  // count at 101000, so it fires at 103000.
  TickAt(102000);
  TickAt(103000);
  EXPECT_EQ(fired_, (std::vector<std::string>{"new A@103000"}));

  timers_.SetTimerImpl("Never", 0, Recorder());
  EXPECT_TRUE(timers_.HasTimer("Never"));
  for (std::uint64_t t = 104000; t < 110000; t += 1000) TickAt(t);
  // "A" goes on firing during these ticks, so only names that begin with "Never" are looked for.
  for (const auto& f : fired_) EXPECT_EQ(f.rfind("Never", 0), std::string::npos);

  EXPECT_TRUE(timers_.SetTimerImpl("A", 0, CallbackRecord()));
  EXPECT_FALSE(timers_.SetTimerImpl("A", 0, CallbackRecord()));
  EXPECT_FALSE(timers_.HasTimer("A"));
}

// Each period is cut to about INT64_MAX / 2 ms, some 146 million years, so a century passes
// without firing. The third case is the smallest number of seconds whose product with 1000 would
// overflow.
TEST_F(TimerTest, HugePeriodsWaitWithoutOverflowing) {
  struct Case {
    const char* name;
    std::int64_t seconds;
  } cases[] = {{"repeating", INT64_MAX}, {"one-shot", INT64_MIN}, {"just past the bound", INT64_MAX / 1000 + 1}};
  for (const auto& c : cases) {
    fired_.clear();
    ASSERT_TRUE(timers_.SetTimerImpl("Far", c.seconds, Recorder())) << c.name;
    TickAt(now_ + 1000);
    TickAt(now_ + 86400000ULL * 365 * 100);  // a century on
    EXPECT_TRUE(fired_.empty()) << c.name;
    EXPECT_TRUE(timers_.HasTimer("Far")) << c.name;
    timers_.SetTimerImpl("Far", 0, CallbackRecord());
  }
}

TEST_F(TimerTest, CallbacksRunInNameOrderAndMayReArmThemselves) {
  std::vector<std::string> order;
  CallbackRecord rearm = MakeFunctionCallback([&](void*& arg) {
    auto* item = static_cast<TimerManager::TimerItem*>(arg);
    order.push_back(item->first);
    // The one-shot was erased before its callback ran, so this adds a fresh entry that the running
    // tick does not fire again.
    if (item->first == "b-refresh") timers_.SetTimerImpl("b-refresh", -1, item->second.callback);
    return 0;
  });
  timers_.SetTimerImpl("c", -1, rearm);
  timers_.SetTimerImpl("a", -1, rearm);
  timers_.SetTimerImpl("b-refresh", -1, rearm);
  TickAt(101000);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b-refresh", "c"}));
  TickAt(102000);
  // The first tick ended with "c", so this name at the back proves a second firing.
  EXPECT_EQ(order.back(), "b-refresh");
  EXPECT_TRUE(timers_.HasTimer("b-refresh"));
}

TEST(TimerThreadTest, TheThreadStartsWithTheFirstTimerAndStopsWhenIdle) {
  std::atomic<std::uint64_t> now{100000};
  // The thread really sleeps about 1 ms between looks at the clock, so the test ends quickly
  // though the clock jumps by seconds.
  TimerManager timers([&] { return now.load(); }, 1);
  std::atomic<int> fired{0};
  timers.SetTimerImpl("T", -1, MakeFunctionCallback([&](void*&) {
                        ++fired;
                        return 0;
                      }));
  EXPECT_TRUE(qeltest::WaitFor([&] { return timers.IsThreadRunning(); }));
  now = 101000;
  EXPECT_TRUE(qeltest::WaitFor([&] { return fired.load() == 1; }));
  now = 102000;  // the map is empty from here on
  // The firing tick itself noted the empty map at 101000, so 5000 ms have passed even if the
  // thread never saw 102000.
  now = 106000;  // more than 3 s later the thread ends on its own
  EXPECT_TRUE(qeltest::WaitFor([&] { return !timers.IsThreadRunning(); }));

  // "_ManualTrigger" 0 stops a running thread and no timer starts one.
  timers.SetTimerImpl("U", 10, MakeFunctionCallback([](void*&) { return 0; }));
  EXPECT_TRUE(qeltest::WaitFor([&] { return timers.IsThreadRunning(); }));
  timers.SetTimerImpl("_ManualTrigger", 0, CallbackRecord());
  // No waiting is needed, since StopThread joins the thread before it returns.
  EXPECT_FALSE(timers.IsThreadRunning());
  timers.SetTimerImpl("V", 10, MakeFunctionCallback([](void*&) { return 0; }));
  EXPECT_FALSE(timers.IsThreadRunning());
  EXPECT_TRUE(timers.IsManualMode());
}

// Manual mode is chosen first so that "x" starts no thread; the instance is destroyed at the end
// so that nothing carries over to other tests.
TEST(TimerSingletonTest, StaticSetTimerUsesTheProcessWideManager) {
  EXPECT_TRUE(TimerManager::SetTimer("_ManualTrigger", 0, CallbackRecord()));
  EXPECT_TRUE(TimerManager::SetTimer("x", 60, MakeFunctionCallback([](void*&) { return 0; })));
  EXPECT_TRUE(TimerManager::GetInstance(kGetOnly)->HasTimer("x"));
  EXPECT_TRUE(TimerManager::SetTimer("x", 0, CallbackRecord()));
  TimerManager::GetInstance(kDestroy);
  EXPECT_EQ(TimerManager::GetInstance(kGetOnly), nullptr);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
