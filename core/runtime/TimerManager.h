#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"
#include "core/runtime/StdThread.h"
#include "platform/win32/kernel.h"

namespace Tessaron::QELDesktopSDK {

struct TimerEntry {
  std::int64_t interval = 0;     // ms; negative: one-shot after the magnitude; 0: never fires
  std::uint64_t lastFired = 0;   // tick count (ms)
  CallbackRecord callback;
};

// Named timers in whole seconds, fired from Tick: on the "QELTimer" thread,
// or in manual mode by whoever ticks ("_ManualTrigger" with 0 selects it;
// an empty name ticks now).
class TimerManager : public Singleton {
 public:
  using Timers = std::map<std::string, TimerEntry>;
  // What a callback receives: the timer's name and entry.
  using TimerItem = Timers::value_type;
  using Clock = std::function<std::uint64_t()>;

  static TimerManager* GetInstance(int mode = kGetOrCreate);
  static bool SetTimer(const std::string& name, std::int64_t seconds, const CallbackRecord& callback);

  // `clock` gives the tick count in ms (GetTickCount64 when empty);
  // `threadPeriodMs` is the timer thread's sleep between ticks.
  explicit TimerManager(Clock clock = {}, DWORD threadPeriodMs = 1000);
  ~TimerManager() override;

  bool SetTimerImpl(const std::string& name, std::int64_t seconds, const CallbackRecord& callback);
  void Tick();
  void StopThread();
  int ThreadProc(void* unused);

  bool IsManualMode() const { return running_.load() && !thread_.IsRunning(); }
  bool IsThreadRunning() const { return thread_.IsRunning(); }
  bool HasTimer(const std::string& name) const;

  // Due when now - reference - delay > -10: 10 ms early counts as on time.
  static bool IsDue(std::uint64_t now, std::uint64_t reference, std::int64_t delay) {
    return static_cast<std::int64_t>(now - reference) - delay > -10;
  }

 private:
  std::uint64_t Now() const;

  Clock clock_;
  DWORD threadPeriodMs_;
  Timers timers_;
  mutable StdMutex lock_;
  StdThread thread_;
  HANDLE wake_ = nullptr;  // cuts the thread's sleep short when stopping
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> lastTick_{0};
  std::atomic<std::uint64_t> emptySince_{0};
};

}  // namespace Tessaron::QELDesktopSDK
