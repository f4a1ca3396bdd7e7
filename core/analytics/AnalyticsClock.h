#pragma once

#include <cstdint>

namespace Tessaron::QELDesktopSDK {

// The two clocks analytics reads: the millisecond tick count behind event
// durations, and nanoseconds since the epoch behind the assistant's open
// time. Tests replace them so reported durations are exact.
class AnalyticsClock {
 public:
  using TickFn = std::uint64_t (*)();
  using NowNsFn = std::int64_t (*)();

  static std::uint64_t TickMs();
  static std::int64_t NowNs();

  // Null restores the system clock.
  static void SetTickSource(TickFn fn);
  static void SetNowSource(NowNsFn fn);
};

// Milliseconds since construction on the analytics tick clock.
class AnalyticsStopwatch {
 public:
  AnalyticsStopwatch() : start_(AnalyticsClock::TickMs()) {}
  std::int64_t ElapsedMs() const { return static_cast<std::int64_t>(AnalyticsClock::TickMs() - start_); }

 private:
  std::uint64_t start_;
};

}  // namespace Tessaron::QELDesktopSDK
