#include "core/host/AssistantPanels.h"

#include "core/host/ServiceSlot.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ReturnCodes.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Declared ahead because the slot names the type before its definition. The slot is
// constant-initialised, so a registration from another file's static initialiser finds it ready
// whatever the order.
class UnavailablePanels;
// Where the host folder finds the concern.
constinit ServiceSlot<IAssistantPanels, UnavailablePanels> g_slot;

class UnavailablePanel : public IAssistantPanel {
 public:
  // Logs the sub-command's name, which the shared helper used by the other calls is not given.
  int CallHandler(const std::string& name, InOutArg&) override {
    QEL_LOG_ERROR("QELPanel::CallHandler: '%s' not available in this build", name.c_str());
    return kRcNotSet;
  }
  int BroadcastUserConsent() override { return SubsystemNotAvailable("QELPanel::BroadcastUserConsent"); }
  int BroadcastGroupInfo(const JsonValue&) override {
    return SubsystemNotAvailable("QELPanel::BroadcastGroupInfo");
  }
  int BroadcastAccessToken(const JsonValue&) override {
    return SubsystemNotAvailable("QELPanel::BroadcastAccessToken");
  }
  int SendMessageToAssistant(const char*, const JsonValue&) override {
    return SubsystemNotAvailable("QELPanel::SendMessageToAssistant");
  }
  int ReplyToUI(const JsonValue&, const JsonValue&) override { return SubsystemNotAvailable("QELPanel::ReplyToUI"); }
  int Destroy() override { return SubsystemNotAvailable("QELPanel::Destroy"); }
};

class UnavailablePanels : public IAssistantPanels {
 public:
  bool HasPanels() const override { return false; }
  // Each call makes a new panel that the caller owns.
  std::unique_ptr<IAssistantPanel> CreatePanel() override { return std::make_unique<UnavailablePanel>(); }
};

}  // namespace

IAssistantPanels& GetAssistantPanels() { return g_slot.Get(); }
void RegisterAssistantPanels(IAssistantPanels* panels) { g_slot.Register(panels); }
IAssistantPanels* InstallAssistantPanels(IAssistantPanels* panels) { return g_slot.Install(panels); }

}  // namespace Tessaron::QELDesktopSDK
