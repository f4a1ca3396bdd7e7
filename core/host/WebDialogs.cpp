/*
 * Fails each web-dialog call with a log entry until real dialogs are provided, and gives access to
 * the slot that holds them. GetWebDialogs looks in the slot on each call, so an install or
 * registration takes effect for later calls without callers changing.
 */
#include "core/host/WebDialogs.h"

#include "core/host/ServiceSlot.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class UnavailableWebDialogs;
// Where the host folder finds the concern.
constinit ServiceSlot<IWebDialogs, UnavailableWebDialogs> g_slot;

class UnavailableWebDialogs : public IWebDialogs {
 public:
  int DisplayWebDialog(const WebDialogRequest&) override { return SubsystemNotAvailable("QELDisplayWebDialog"); }
  // Returns nothing, so the caller cannot detect the failure; the params are discarded and only
  // the log tells.
  void SetDialogAnalyticsContext(const JsonValue&) override {
    SubsystemNotAvailable("QELDialogData::SetAnalyticsContext");
  }
  int ReplyToWebPanel(QelWebPanel*, const JsonValue&, const JsonValue&) override {
    return SubsystemNotAvailable("QelWebPanel::ReplyToWebPanel");
  }
  int ReplyToWebDialog(std::uint64_t, const JsonValue&, const JsonValue&) override {
    return SubsystemNotAvailable("QelWebPanel::OnAsyncResult");
  }
  void SetDialogueConfig(const JsonValue&) override { SubsystemNotAvailable("QELDialogData::SetDialogueConfig"); }
};

}  // namespace

IWebDialogs& GetWebDialogs() { return g_slot.Get(); }
void RegisterWebDialogs(IWebDialogs* dialogs) { g_slot.Register(dialogs); }
IWebDialogs* InstallWebDialogs(IWebDialogs* dialogs) { return g_slot.Install(dialogs); }

}  // namespace Tessaron::QELDesktopSDK
