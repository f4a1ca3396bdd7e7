#pragma once

#include <atomic>

#include "core/runtime/ModuleGlobals.h"

namespace Tessaron::QELDesktopSDK {

// Where one host service or one concern of the higher folders is found: the
// one a test installed, else the one a subsystem registered when the library
// loaded, else the library's own `Default` (made on first use; for a concern
// of the higher folders it answers -1 with an ERROR line). Lock-free; any
// thread. Constant-initialised, so a subsystem may register from its own
// static initialiser whatever the order of initialisation, and trivially
// destructible, so it stays usable while the module's statics go at exit.
template <typename Service, typename Default>
class ServiceSlot {
 public:
  constexpr ServiceSlot() = default;

  Service& Get() const {
    if (Service* installed = installed_.load(std::memory_order_acquire)) return *installed;
    if (Service* registered = registered_.load(std::memory_order_acquire)) return *registered;
    // Never destroyed: finalisation at exit still reaches it.
    static Service& own = ModuleGlobal(new Default());
    return own;
  }
  // The subsystem's own (not owned; it outlives finalisation).
  void Register(Service* service) { registered_.store(service, std::memory_order_release); }
  // Installs `service` (not owned; null puts the registered or default one
  // back) and returns the one installed before (null: none).
  Service* Install(Service* service) { return installed_.exchange(service, std::memory_order_acq_rel); }

 private:
  std::atomic<Service*> registered_{nullptr};
  std::atomic<Service*> installed_{nullptr};
};

// The default answer of a concern no subsystem provides: an ERROR line
// "<what>: not available in this build" and -1.
int SubsystemNotAvailable(const char* what);

}  // namespace Tessaron::QELDesktopSDK
