#pragma once

#include <atomic>

namespace Tessaron::QELDesktopSDK {

// Where one host service is found: the library's own unless another is
// installed (tests stand in for one concern at a time). Lock-free; any
// thread. Trivially destructible, so it stays usable while the module's
// statics go at process exit.
template <typename Service>
class HostServiceSlot {
 public:
  explicit HostServiceSlot(Service& own) : own_(own) {}

  Service& Get() const {
    Service* installed = installed_.load(std::memory_order_acquire);
    return installed ? *installed : own_;
  }
  // Installs `service` (not owned; null puts the library's own back) and
  // returns the one installed before (null: the library's own).
  Service* Install(Service* service) { return installed_.exchange(service, std::memory_order_acq_rel); }

 private:
  Service& own_;
  std::atomic<Service*> installed_{nullptr};
};

}  // namespace Tessaron::QELDesktopSDK
