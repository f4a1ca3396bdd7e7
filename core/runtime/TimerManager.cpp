/*
 * Keeps named timers in a map and fires the due ones from Tick, which the worker thread drives, or
 * the caller in manual mode. running_ and the thread together give the state: running_ without a
 * thread is manual mode, and neither means stopped. SetTimerImpl starts the thread when a timer is
 * set while stopped, and Tick lets it end once the map has stayed empty for a while. lock_ guards
 * the map and is released while callbacks run.
 */
#include "core/runtime/TimerManager.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {
constexpr std::uint64_t kIdleStopMs = 3000;
constexpr std::int64_t kMinTickSpacingMs = 1000;
// Periods beyond this (a token that claims to live for ever) wait this long:
// the milliseconds and the due-time arithmetic stay within 64 bits.
constexpr std::int64_t kMaxPeriodSeconds = INT64_MAX / 2000;
}  // namespace

TimerManager* TimerManager::GetInstance(int mode) { return GetSingleton<TimerManager>(mode, "TimerManager", 12); }

bool TimerManager::SetTimer(const std::string& name, std::int64_t seconds, const CallbackRecord& callback) {
  TimerManager* m = GetInstance(kGetOrCreate);
  return m && m->SetTimerImpl(name, seconds, callback);
}

TimerManager::TimerManager(Clock clock, DWORD threadPeriodMs)
    : clock_(std::move(clock)), threadPeriodMs_(threadPeriodMs), wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

TimerManager::~TimerManager() {
  StopThread();
  if (wake_) CloseHandle(wake_);
}

std::uint64_t TimerManager::Now() const { return clock_ ? clock_() : GetTickCount64(); }

bool TimerManager::HasTimer(const std::string& name) const {
  StdMutexLock lock(&lock_);
  return timers_.count(name) != 0;
}

void TimerManager::StopThread() {
  // Cleared before the event is set, so the woken thread sees it and leaves without another tick.
  running_.store(false);
  if (wake_) SetEvent(wake_);
  thread_.Join(INFINITE);
  if (wake_) ResetEvent(wake_);
}

bool TimerManager::SetTimerImpl(const std::string& name, std::int64_t seconds, const CallbackRecord& callback) {
  if (name.empty()) {
    Tick();
    return true;
  }
  if (name == "_ManualTrigger") {
    if (seconds == 0) {
      StopThread();
      running_.store(true);  // with no thread: manual mode
    } else if (running_.load() && !thread_.IsRunning()) {
      running_.store(false);  // the next timer starts the thread again
    }
    return true;
  }
  bool startThread = false;
  {
    StdMutexLock lock(&lock_);
    // An unset callback removes the timer, whatever `seconds` is; false means there was none.
    if (!callback.IsSet()) return timers_.erase(name) != 0;
    TimerEntry entry;
    // Clamped before the multiplication: INT64_MIN becomes -kMaxPeriodSeconds, so neither the
    // product nor the negation in Tick overflows.
    entry.interval = std::clamp(seconds, -kMaxPeriodSeconds, kMaxPeriodSeconds) * 1000;
    entry.lastFired = entry.interval != 0 ? Now() : 0;
    entry.callback = callback;
    timers_[name] = std::move(entry);
    startThread = !running_.load();
    if (startThread) running_.store(true);
  }
  if (startThread) {
    // Waits out an earlier thread that is ending after an idle spell, before the event and the
    // thread object are used again.
    thread_.Join(INFINITE);
    if (wake_) ResetEvent(wake_);
    thread_.Start(CallbackRecord::Bind<&TimerManager::ThreadProc>(this));
  }
  return true;
}

int TimerManager::ThreadProc(void*) {
  SetThreadName("QELTimer");
  while (running_.load()) {
    if (wake_) WaitForSingleObject(wake_, threadPeriodMs_);
    if (running_.load()) Tick();
  }
  return 0;
}

void TimerManager::Tick() {
  const std::uint64_t start = Now();
  if (!IsDue(start, lastTick_.load(), kMinTickSpacingMs)) return;
  std::vector<TimerItem> due;
  std::uint64_t now;
  {
    StdMutexLock lock(&lock_);
    now = Now();
    for (auto it = timers_.begin(); it != timers_.end();) {
      TimerEntry& t = it->second;
      const std::int64_t delay = t.interval < 0 ? -t.interval : t.interval;
      if (t.interval != 0 && IsDue(now, t.lastFired, delay)) {
        t.lastFired = now;
        due.emplace_back(it->first, t);
        if (t.interval < 0) {
          it = timers_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  // `due` holds copies, so one-shots already erased still reach their callbacks, and a callback
  // can set timers because lock_ is free.
  for (auto& item : due) item.second.callback.Invoke(&item);
  {
    // The idle stop is decided under the lock: a concurrent SetTimerImpl either adds its timer
    // first and keeps the thread going, or finds running_ false and starts the thread again.
    StdMutexLock lock(&lock_);
    if (!timers_.empty()) {
      emptySince_.store(0);
    } else if (emptySince_.load() == 0) {
      emptySince_.store(now);
    } else if (now - emptySince_.load() > kIdleStopMs && thread_.IsRunning()) {
      running_.store(false);
    }
  }
  lastTick_.store(now);
}

}  // namespace Tessaron::QELDesktopSDK
