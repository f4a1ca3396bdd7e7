/*
 * Passes notifications from the lower layers on to the task handler and the message handler.
 * InstallHostNotifier makes one notifier for the module and sets it as the current one on each
 * call.
 */
#include "core/host/HostNotifications.h"

#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/QelUITaskHandler.h"
#include "core/runtime/HostNotifier.h"
#include "core/runtime/ModuleGlobals.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class HostSideNotifier : public IHostNotifier {
 public:
  void PostTask(const std::string& command) override {
    if (QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate)) tasks->PostTask(command.c_str());
  }
  void DeliverHostMessage(const std::string& name, const std::string& data) override {
    // With no message handler the message is dropped, and any reply is discarded too.
    QelSDKUIMessageHandler* handler = QelSDKUIMessageHandler::GetInstance(kGetOnly);
    if (!handler) return;
    std::string reply;
    handler->ProcessMessage(name, data, reply);
  }
  std::string SessionId() override {
    QelSDKUIMessageHandler* handler = QelSDKUIMessageHandler::GetInstance(kGetOnly);
    return handler ? handler->GetSessionId() : std::string();
  }
};

}  // namespace

void InstallHostNotifier() {
  // Calls may come at any time until the module's detach, which uninstalls
  // and frees it after finalisation.
  static HostSideNotifier* notifier = [] {
    auto* n = new HostSideNotifier();
    // The hook is cleared before the object is deleted, so no later call can pick up a freed
    // notifier.
    RegisterModuleGlobal(n, [](void* p) {
      SetHostNotifier(nullptr);
      delete static_cast<HostSideNotifier*>(p);
    });
    return n;
  }();
  SetHostNotifier(notifier);
}

}  // namespace Tessaron::QELDesktopSDK
