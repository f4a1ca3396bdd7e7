#include "core/host/SiblingMessages.h"

#include "core/host/HostServiceSlot.h"
#include "core/net/CoreLibraryMessages.h"
#include "core/runtime/ModuleGlobals.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class LibraryMessages : public ISiblingMessages {
 public:
  int SendSiblingMessage(const std::string& prefix, const std::string& name, JsonValue& data) override {
    return SendLibraryMessage(prefix + name, data);
  }
  int SendProductMessageToSession(const std::string& sessionId, const JsonValue& message) override {
    return ::Tessaron::QELDesktopSDK::SendProductMessageToSession(sessionId, message);
  }
};

HostServiceSlot<ISiblingMessages> g_slot(ModuleGlobal(new LibraryMessages()));  // never destroyed, as the settings

}  // namespace

ISiblingMessages& GetSiblingMessages() { return g_slot.Get(); }
ISiblingMessages* InstallSiblingMessages(ISiblingMessages* messages) { return g_slot.Install(messages); }

}  // namespace Tessaron::QELDesktopSDK
