/*
 * Gives finalisation something to wait on even when no subsystem has registered threads of its
 * own.
 */
#include "core/host/BackgroundWork.h"

#include "core/host/ServiceSlot.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class NoBackgroundWork;
// Where the host folder finds the concern.
constinit ServiceSlot<IBackgroundWork, NoBackgroundWork> g_slot;

class NoBackgroundWork : public IBackgroundWork {
 public:
  // Returns at once whatever the timeout, since there is nothing to wait for; false would mean a
  // thread is still running.
  bool WaitForBackgroundWork(std::int64_t) override { return true; }
};

}  // namespace

IBackgroundWork& GetBackgroundWork() { return g_slot.Get(); }
void RegisterBackgroundWork(IBackgroundWork* work) { g_slot.Register(work); }
IBackgroundWork* InstallBackgroundWork(IBackgroundWork* work) { return g_slot.Install(work); }

}  // namespace Tessaron::QELDesktopSDK
