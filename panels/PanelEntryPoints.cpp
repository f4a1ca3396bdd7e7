/*
 * Connects the panel code to the host's service slots. Small adapter objects take calls made
 * through host interfaces and pass them on to the dialog, web panel and consent code, holding no
 * data members of their own. Initialising a namespace-scope constant hands them over during static
 * initialisation, so no explicit start-up call is needed.
 */
#include "panels/PanelEntryPoints.h"

#include "core/host/BackgroundWork.h"
#include "core/host/ConsentDialog.h"
#include "core/host/ServiceSlot.h"
#include "core/host/WebDialogs.h"
#include "core/runtime/ModuleGlobals.h"
#include "panels/ConsentDialogFlow.h"
#include "panels/QELDialogData.h"
#include "panels/QELDisplayWebDialog.h"
#include "panels/QELPanel.h"
#include "panels/QelWebPanel.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class Panels : public IAssistantPanels {
 public:
  bool HasPanels() const override { return true; }
  std::unique_ptr<IAssistantPanel> CreatePanel() override { return std::make_unique<QELPanel>(); }
};

// A reply to the current web panel keeps the library's default answer.
class WebDialogs : public IWebDialogs {
 public:
  int DisplayWebDialog(const WebDialogRequest& request) override { return QELDisplayWebDialog(request); }
  void SetDialogAnalyticsContext(const JsonValue& params) override {
    // Parameters are dropped without an error when no instance is returned.
    if (QELDialogData* data = QELDialogData::GetInstance(kGetOrCreate)) data->SetAnalyticsContext(params);
  }
  void SetDialogueConfig(const JsonValue& params) override {
    if (QELDialogData* data = QELDialogData::GetInstance(kGetOrCreate)) data->SetDialogueConfig(params);
  }
  int ReplyToWebPanel(QelWebPanel*, const JsonValue&, const JsonValue&) override {
    return SubsystemNotAvailable("QelWebPanel::ReplyToWebPanel");
  }
  int ReplyToWebDialog(std::uint64_t dialogId, const JsonValue& task, const JsonValue& out) override {
    // Routed by the dialog that asked, not by the current dialog.
    QelWebPanel::OnAsyncResult(dialogId, task, out);
    // Zero is returned whatever OnAsyncResult makes of the reply.
    return 0;
  }
};

class ConsentDialog : public IConsentDialog {
 public:
  int DisplayConsentDialog(bool isActiveNotification, std::int64_t mainWindow, const std::string& locale) override {
    // An empty locale becomes a null pointer; otherwise the pointer is into the caller's string
    // and lasts no longer than that string.
    return RunDisplayDADialog(isActiveNotification, reinterpret_cast<HWND>(static_cast<std::intptr_t>(mainWindow)),
                              locale.empty() ? nullptr : locale.c_str());
  }
};

class ConsentLoaders : public IBackgroundWork {
 public:
  bool WaitForBackgroundWork(std::int64_t timeoutMs) override { return WaitForConsentLoaders(timeoutMs); }
};

// Never destroyed: finalisation at exit still reaches them.
Panels& g_panels = ModuleGlobal(new Panels());

bool RegisterAll() {
  RegisterWebDialogs(&ModuleGlobal(new WebDialogs()));
  RegisterConsentDialog(&ModuleGlobal(new ConsentDialog()));
  RegisterBackgroundWork(&ModuleGlobal(new ConsentLoaders()));
  RegisterAssistantPanels(&g_panels);
  return true;
}
// Must stay below g_panels: objects in one source file are initialised in order of definition, and
// RegisterAll needs that reference already bound.
const bool g_registered = RegisterAll();

}  // namespace

IAssistantPanels& PanelSubsystemPanels() { return g_panels; }

}  // namespace Tessaron::QELDesktopSDK
