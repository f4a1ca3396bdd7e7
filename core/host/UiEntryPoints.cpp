/*
 * Decides which set of UI flows the process uses and supplies fallback behaviour for each flow.
 * GetUiEntryPoints picks the set; the base class then forwards tool-server calls to the broker and
 * consent dialogs to a registered function, or logs an error and fails when there is none. The
 * shared state is a group of atomic pointers, written with release and read with acquire, so a
 * reader that sees a pointer also sees the object built before it was stored. None of these
 * pointers is owned.
 */
#include "core/host/UiEntryPoints.h"

#include <atomic>

#include "core/runtime/Logger.h"
#include "core/runtime/ModuleGlobals.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Gives the fallbacks one exit: the name goes to the log and the caller gets the code, so a
// missing subsystem shows up in both places.
int NotAvailable(const char* what) {
  QEL_LOG_ERROR("%s: not available in this build", what);
  return kRcNotSet;
}

class UnavailablePanel : public IAssistantPanel {
 public:
  // Logs the requested sub-command itself, which the shared helper could not show. The argument is
  // left untouched.
  int CallHandler(const std::string& name, InOutArg&) override {
    QEL_LOG_ERROR("QELPanel::CallHandler: '%s' not available in this build", name.c_str());
    return kRcNotSet;
  }
  int BroadcastUserConsent() override { return NotAvailable("QELPanel::BroadcastUserConsent"); }
  int BroadcastGroupInfo(const JsonValue&) override { return NotAvailable("QELPanel::BroadcastGroupInfo"); }
  int BroadcastAccessToken(const JsonValue&) override { return NotAvailable("QELPanel::BroadcastAccessToken"); }
  int SendMessageToAssistant(const char*, const JsonValue&) override {
    return NotAvailable("QELPanel::SendMessageToAssistant");
  }
  int ReplyToUI(const JsonValue&, const JsonValue&) override { return NotAvailable("QELPanel::ReplyToUI"); }
  int Destroy() override { return NotAvailable("QELPanel::Destroy"); }
};

UiEntryPoints& g_defaultEntryPoints = ModuleGlobal(new UiEntryPoints());  // outlives finalisation at exit
// Null means nothing is installed, and lookup moves on to the subsystem set and then the default.
std::atomic<UiEntryPoints*> g_entryPoints{nullptr};
std::atomic<IToolServerBroker*> g_broker{nullptr};
std::atomic<UiEntryPoints*> g_subsystemEntryPoints{nullptr};
std::atomic<ConsentDialogFlow> g_consentFlow{nullptr};  // constant-initialised: set from other files' initialisers

}  // namespace

std::unique_ptr<IAssistantPanel> UiEntryPoints::CreatePanel() { return std::make_unique<UnavailablePanel>(); }

int UiEntryPoints::DisplayWebDialog(const WebDialogRequest&) { return NotAvailable("QELDisplayWebDialog"); }
// There is no return value, so the log line is the only sign that the data was dropped.
void UiEntryPoints::SetDialogAnalyticsContext(const JsonValue&) {
  NotAvailable("QELDialogData::SetAnalyticsContext");
}
void UiEntryPoints::SetDialogueConfig(const JsonValue&) { NotAvailable("QELDialogData::SetDialogueConfig"); }
int UiEntryPoints::ReplyToWebPanel(QelWebPanel*, const JsonValue&, const JsonValue&) {
  return NotAvailable("QelWebPanel::ReplyToWebPanel");
}
int UiEntryPoints::ReplyToWebDialog(std::uint64_t, const JsonValue&, const JsonValue&) {
  return NotAvailable("QelWebPanel::OnAsyncResult");
}
int UiEntryPoints::DisplayConsentDialog(bool isActiveNotification, std::int64_t mainWindow, const std::string& locale) {
  // The pointer is loaded once into a local, so the null test and the call use the same value even
  // if another thread changes the registration in between.
  if (ConsentDialogFlow flow = g_consentFlow.load(std::memory_order_acquire))
    return flow(isActiveNotification, mainWindow, locale);
  return NotAvailable("QELDisplayDADialog");
}

void SetConsentDialogFlow(ConsentDialogFlow flow) { g_consentFlow.store(flow, std::memory_order_release); }
int UiEntryPoints::MCPServers(JsonValue& out) {
  // One load serves both the test and the call, as in the other tool-server methods below. With no
  // broker, out stays as the caller passed it.
  IToolServerBroker* b = GetToolServerBroker();
  return b ? b->MCPServers(out) : NotAvailable("MCPServerManager::MCPServers");
}
int UiEntryPoints::MCPExecute(const JsonValue& args, JsonValue& out) {
  IToolServerBroker* b = GetToolServerBroker();
  return b ? b->MCPExecute(args, out) : NotAvailable("MCPServerManager::MCPExecute");
}
int UiEntryPoints::MCPCancel(const JsonValue& args, JsonValue& out) {
  IToolServerBroker* b = GetToolServerBroker();
  return b ? b->MCPCancel(args, out) : NotAvailable("MCPServerManager::MCPCancel");
}
int UiEntryPoints::MCPToken(const JsonValue& args, JsonValue& out) {
  IToolServerBroker* b = GetToolServerBroker();
  return b ? b->MCPToken(args, out) : NotAvailable("MCPServerManager::MCPToken");
}
int UiEntryPoints::MCPOnUserUpdated() {
  IToolServerBroker* b = GetToolServerBroker();
  return b ? b->OnUserUpdated() : NotAvailable("MCPServerManager::OnUserUpdated");
}
int UiEntryPoints::PushDiscoveryFromProduct(const JsonValue& task, JsonValue& out) {
  IToolServerBroker* b = GetToolServerBroker();
  return b ? b->PushDiscoveryFromProduct(task, out) : NotAvailable("MCPServerManager::PushDiscoveryFromProduct");
}

// An installed set wins over the subsystem set, which wins over the default. With a test set T
// installed over a subsystem set S the result is T; after SetUiEntryPoints(nullptr) it is S again.
// The reference is not guarded against a later swap, so a set must outlive any caller still using
// it.
UiEntryPoints& GetUiEntryPoints() {
  UiEntryPoints* p = g_entryPoints.load(std::memory_order_acquire);
  if (!p) p = g_subsystemEntryPoints.load(std::memory_order_acquire);
  return p ? *p : g_defaultEntryPoints;
}

IToolServerBroker* GetToolServerBroker() { return g_broker.load(std::memory_order_acquire); }
void SetToolServerBroker(IToolServerBroker* broker) { g_broker.store(broker, std::memory_order_release); }
void RegisterSubsystemEntryPoints(UiEntryPoints* entryPoints) {
  g_subsystemEntryPoints.store(entryPoints, std::memory_order_release);
}

// Swaps in one atomic step, so the returned pointer is exactly the one replaced and can be passed
// back later to restore it.
UiEntryPoints* SetUiEntryPoints(UiEntryPoints* entryPoints) {
  return g_entryPoints.exchange(entryPoints, std::memory_order_acq_rel);
}

}  // namespace Tessaron::QELDesktopSDK
