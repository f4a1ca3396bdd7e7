/*
 * Sends messages for sibling libraries and other sessions through a replaceable slot, whose
 * default implementation forwards to the library's own message functions.
 */
#include "core/host/SiblingMessages.h"

#include "core/host/ServiceSlot.h"
#include "core/net/CoreLibraryMessages.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class LibraryMessages : public ISiblingMessages {
 public:
  int SendSiblingMessage(const std::string& prefix, const std::string& name, JsonValue& data) override {
    return SendLibraryMessage(prefix + name, data);
  }
  int SendProductMessageToSession(const std::string& sessionId, const JsonValue& message) override {
    // The full qualification matters: the bare name would find this method and recurse.
    return ::Tessaron::QELDesktopSDK::SendProductMessageToSession(sessionId, message);
  }
};

// Constant initialisation makes the slot usable from other static initialisers.
constinit ServiceSlot<ISiblingMessages, LibraryMessages> g_slot;  // its own made on first use

}  // namespace

ISiblingMessages& GetSiblingMessages() { return g_slot.Get(); }
ISiblingMessages* InstallSiblingMessages(ISiblingMessages* messages) { return g_slot.Install(messages); }

}  // namespace Tessaron::QELDesktopSDK
