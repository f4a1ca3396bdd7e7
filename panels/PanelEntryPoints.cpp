#include "panels/PanelEntryPoints.h"

#include "core/host/UiEntryPoints.h"
#include "core/runtime/ModuleGlobals.h"
#include "panels/ConsentDialogFlow.h"
#include "panels/QELDialogData.h"
#include "panels/QELPanel.h"
#include "panels/QELDisplayWebDialog.h"
#include "panels/QelWebPanel.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// The flows this folder provides; the rest keep the default answers.
class PanelEntryPoints : public UiEntryPoints {
 public:
  bool HasPanels() const override { return true; }
  std::unique_ptr<IAssistantPanel> CreatePanel() override { return std::make_unique<QELPanel>(); }
  int DisplayWebDialog(const WebDialogRequest& request) override { return QELDisplayWebDialog(request); }
  void SetDialogAnalyticsContext(const JsonValue& params) override {
    if (QELDialogData* data = QELDialogData::GetInstance(kGetOrCreate)) data->SetAnalyticsContext(params);
  }
  void SetDialogueConfig(const JsonValue& params) override {
    if (QELDialogData* data = QELDialogData::GetInstance(kGetOrCreate)) data->SetDialogueConfig(params);
  }
  int ReplyToWebDialog(std::uint64_t dialogId, const JsonValue& task, const JsonValue& out) override {
    // Routed by the dialog that asked, not by the current dialog.
    QelWebPanel::OnAsyncResult(dialogId, task, out);
    return 0;
  }
  bool WaitForBackgroundWork(std::int64_t timeoutMs) override { return WaitForConsentLoaders(timeoutMs); }
};

PanelEntryPoints& g_panelEntryPoints = ModuleGlobal(new PanelEntryPoints());  // outlives finalisation at exit
const bool g_registered = (RegisterSubsystemEntryPoints(&g_panelEntryPoints), true);

}  // namespace

UiEntryPoints& PanelSubsystemEntryPoints() { return g_panelEntryPoints; }

}  // namespace Tessaron::QELDesktopSDK
