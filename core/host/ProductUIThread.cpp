/*
 * Reaches the product's UI thread through QelUIThreadManager, behind a service that can be swapped
 * in the slot. Callers first ask for the thread id, compare it with their own thread, and then
 * either work directly or hand the work over with RunOnUIThread.
 */
#include "core/host/ProductUIThread.h"

#include "core/host/ServiceSlot.h"
#include "core/host/QelUIThreadManager.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class ManagedUIThread : public IProductUIThread {
 public:
  bool FindProductUIThread(std::uint32_t& threadId) override {
    QelUIThreadManager* ui = QelUIThreadManager::GetInstance(kGetOrCreate);
    if (!ui || !ui->FindProductUIThread()) return false;
    threadId = ui->GetProductUIThreadId();
    // An id of 0 counts as not found, even when the manager reported a thread.
    return threadId != 0;
  }
  bool IsCurrentThread(std::uint32_t threadId) override { return threadId == GetCurrentThreadId(); }
  int RunOnUIThread(InOutArg* request, CallbackRecord work) override {
    QelUIThreadManager* ui = QelUIThreadManager::GetInstance(kGetOrCreate);
    return ui ? ui->RunOnUIThread(request, std::move(work)) : kRcNotDelivered;
  }
  int CallAfterHostUIThreadProbe(const std::function<int()>& work) override {
    // Holds work by reference, which is enough because the probe runs it on the caller before
    // returning.
    CallbackRecord record = MakeFunctionCallback([&work](void*&) { return work(); });
    return ::Tessaron::QELDesktopSDK::CallAfterHostUIThreadProbe(record, nullptr);
  }
};

constinit ServiceSlot<IProductUIThread, ManagedUIThread> g_slot;  // its own made on first use

}  // namespace

IProductUIThread& GetProductUIThread() { return g_slot.Get(); }
IProductUIThread* InstallProductUIThread(IProductUIThread* uiThread) { return g_slot.Install(uiThread); }

}  // namespace Tessaron::QELDesktopSDK
