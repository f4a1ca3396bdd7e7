/*
 * Holds the installed notifier in one atomic pointer and answers with a silent object while it is
 * null.
 */
#include "core/runtime/HostNotifier.h"

#include <atomic>

namespace Tessaron::QELDesktopSDK {

namespace {

class SilentNotifier : public IHostNotifier {
 public:
  void PostTask(const std::string&) override {}
  void DeliverHostMessage(const std::string&, const std::string&) override {}
  std::string SessionId() override { return std::string(); }
};

SilentNotifier g_silent;
std::atomic<IHostNotifier*> g_notifier{nullptr};

}  // namespace

IHostNotifier& HostNotifier() {
  IHostNotifier* n = g_notifier.load(std::memory_order_acquire);
  return n ? *n : g_silent;
}

IHostNotifier* SetHostNotifier(IHostNotifier* notifier) {
  // Release publishes the notifier's finished construction to the acquire load above; acquire does
  // the same for the returned one.
  return g_notifier.exchange(notifier, std::memory_order_acq_rel);
}

}  // namespace Tessaron::QELDesktopSDK
