/*
 * Reads two clocks through atomic function pointers that tests can replace; a null pointer selects
 * the system clock. Ticks come from steady_clock, so a change of wall time cannot distort a
 * duration, while NowNs uses system_clock.
 */
#include "core/analytics/AnalyticsClock.h"

#include <atomic>
#include <chrono>

namespace Tessaron::QELDesktopSDK {

namespace {

std::uint64_t SystemTickMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::int64_t SystemNowNs() {
  using namespace std::chrono;
  return static_cast<std::int64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

std::atomic<AnalyticsClock::TickFn> g_tick{nullptr};
std::atomic<AnalyticsClock::NowNsFn> g_now{nullptr};

}  // namespace

std::uint64_t AnalyticsClock::TickMs() {
  // Loaded once into a local, so a concurrent reset to null cannot fall between the check and the
  // call.
  TickFn fn = g_tick.load(std::memory_order_acquire);
  return fn ? fn() : SystemTickMs();
}

std::int64_t AnalyticsClock::NowNs() {
  NowNsFn fn = g_now.load(std::memory_order_acquire);
  return fn ? fn() : SystemNowNs();
}

void AnalyticsClock::SetTickSource(TickFn fn) { g_tick.store(fn, std::memory_order_release); }
void AnalyticsClock::SetNowSource(NowNsFn fn) { g_now.store(fn, std::memory_order_release); }

}  // namespace Tessaron::QELDesktopSDK
