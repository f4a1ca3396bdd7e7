/*
 * Turns named sub-commands into calls on a shared panel manager and reports the assistant's
 * create, show, hide and close to analytics. The constructor binds each command name to a handler,
 * and CallHandler dispatches to it. Create, show, hide, visibility and position commands make the
 * manager on demand through GetManager, while sending, destroying and the entry points for other
 * threads take an existing one through Manager and do without if there is none. The manager is
 * dropped when its last panel is destroyed, on Destroy, or with this object. Handlers and entry
 * points work on their own share, outside the lock.
 */
#include "panels/QELPanel.h"

#include "core/analytics/TessaronAssistantAnalytics.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "core/identity/AccessTokenManager.h"
#include "core/identity/QelSDKUtil.h"
#include "core/runtime/Logger.h"
#include "core/runtime/SystemUtils.h"
#include "panels/AssistantPanelSink.h"
#include "panels/AssistantSeams.h"
#include "panels/QELPanelManager.h"
#include "webview/WebViewGlobals.h"

namespace Tessaron::QELDesktopSDK {

namespace {

std::int64_t NowNs() { return GetTimeNow(TimeUnit::Nanoseconds); }

// Looks up an existing host handler without creating one, so dropping the manager late in shutdown
// does not bring a new one to life. Without a host this does nothing.
void RegisterListeners(bool doRegister, const char* name) {
  if (QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly))
    host->RegisterEventListener(doRegister, name);
}

}  // namespace

// What the seams reach: it outlives the panel object while a call is in it.
class QELPanel::Sink : public IAssistantPanelSink {
 public:
  explicit Sink(QELPanel* panel) : panel_(panel) {}
  // Waits for a Current call in progress, which holds the same lock while it uses panel_. Once
  // this returns, later calls get no manager, so the panel may go away.
  void Detach() {
    std::lock_guard l(lock_);
    panel_ = nullptr;
  }
  // Takes lock_ first and the panel's managerLock_ inside it; code holding managerLock_ must not
  // come back here, or the two could deadlock. Both are released before the caller uses the share.
  std::shared_ptr<QELPanelManager> Current() {
    std::lock_guard l(lock_);
    return panel_ ? panel_->Manager() : nullptr;
  }
  bool AddExternalHandler(const std::string& panelId, const std::string& name, const CallbackRecord& handler) override {
    auto m = Current();
    return m && m->AddExternalHandler(panelId, name, handler);
  }
  int SendMessageToAssistant(const std::string& message, const JsonValue& payload) override {
    auto m = Current();
    return m ? m->SendMessageToUI(message, payload, "assistant") : 2;
  }
  bool HasPanel(const std::string& panelId) override {
    auto m = Current();
    return m && m->HasPanel(panelId);
  }

 private:
  std::mutex lock_;
  QELPanel* panel_;  // guarded by lock_
};

// Falls back to {} when the manager refuses the request or the answer is incomplete: left, top and
// width without height still gives {}, so an event does not carry half a position.
JsonValue QELPanelGetPanelLocation(QELPanelManager* manager, const std::string& panelId) {
  JsonValue location;
  location.SetEmptyObject();
  if (manager == nullptr || panelId.empty()) return location;
  JsonValue args, reply;
  args["panel_id"] = panelId;
  if (manager->GetPosition(args, reply) != 0) return location;
  for (const char* key : {"left", "top", "width", "height"})
    if (!reply.HasMember(key)) return location;
  return reply;
}

QELPanel::QELPanel() : sink_(std::make_shared<Sink>(this)) {
  RegisterHandler("GetAssistantURL", CallbackRecord::Bind<&QELPanel::OnGetAssistantURL>(this));
  RegisterHandler("CreateAssistant", CallbackRecord::Bind<&QELPanel::OnCreateAssistant>(this));
  RegisterHandler("IsVisible", CallbackRecord::Bind<&QELPanel::OnIsVisible>(this));
  RegisterHandler("Hide", CallbackRecord::Bind<&QELPanel::OnHide>(this));
  RegisterHandler("Show", CallbackRecord::Bind<&QELPanel::OnShow>(this));
  RegisterHandler("SendMessageToUI", CallbackRecord::Bind<&QELPanel::OnSendMessageToUI>(this));
  RegisterHandler("Destroy", CallbackRecord::Bind<&QELPanel::OnDestroy>(this));
  RegisterHandler("SetPosition", CallbackRecord::Bind<&QELPanel::OnSetPosition>(this));
  RegisterHandler("GetPosition", CallbackRecord::Bind<&QELPanel::OnGetPosition>(this));
  RegisterAssistantPanelSink(sink_);
}

// The order matters: a seam call that already holds the sink must find it detached before the
// members it would reach are destroyed.
QELPanel::~QELPanel() {
  UnregisterAssistantPanelSink(sink_.get());
  sink_->Detach();
  DeleteManager();
}

int QELPanel::CallHandler(const std::string& name, InOutArg& arg) {
  // Stays 2 unless the base class finds a handler and writes its code. An exception from a handler
  // becomes -1 below instead of reaching the host.
  int result = 2;
  try {
    LibraryMessageHandler::CallHandler(name, arg, result);
  } catch (...) {
    QEL_LOG_ERROR("QELPanel::CallHandler: %s failed", name.c_str());
    result = -1;
  }
  QEL_LOG_DEBUG("QELPanel::CallHandler: %s returned %d", name.c_str(), result);
  return result;
}

std::shared_ptr<QELPanelManager> QELPanel::Manager() {
  std::lock_guard l(managerLock_);
  return manager_;
}

std::shared_ptr<QELPanelManager> QELPanel::GetManager() {
  std::shared_ptr<QELPanelManager> manager;
  bool created = false;
  {
    std::lock_guard l(managerLock_);
    if (!manager_) {
      manager_ = std::make_shared<QELPanelManager>();
      created = true;
    }
    manager = manager_;
  }
  // Runs after the lock is released, and just for the call that made the manager, so two threads
  // racing here register once.
  if (created) RegisterListeners(true, nullptr);
  return manager;
}

void QELPanel::DeleteManager() {
  std::shared_ptr<QELPanelManager> dropped;
  {
    std::lock_guard l(managerLock_);
    // Emptying manager_ under the lock lets one of two concurrent calls do the teardown; the other
    // sees null. The manager's destructor then runs outside the lock, so code it reaches can call
    // Manager() without deadlock.
    dropped = std::move(manager_);
  }
  if (dropped) {
    dropped.reset();  // a worker holding a share keeps it until its call ends
    RegisterListeners(false, nullptr);
  }
  QEL::clear_global_webview_logger();
}

bool QELPanel::IsAssistantRequest(const InOutArg& arg) const {
  return arg.inParams.Get("panel_id").AsStdString() == "assistant";
}

void QELPanel::SendStateEvent(const char* api, std::int64_t startNs, const char* state, const JsonValue& location,
                              const JsonValue& params) {
  // Whole milliseconds, rounded down: 2,999,999 ns is reported as 2. The start is taken before the
  // manager call, so its duration counts.
  const std::int64_t elapsedMs = (NowNs() - startNs) / 1000000;
  if (TessaronAssistantAnalytics* analytics = TessaronAssistantAnalytics::GetInstance(kGetOrCreate))
    analytics->GenerateAssistantStateEvent(api, elapsedMs, state, &location, &params);
}

int QELPanel::OnGetAssistantURL(InOutArg* arg) { return QELPanelManager::GetAssistantURL(arg->inParams, arg->outParams); }

int QELPanel::OnCreateAssistant(InOutArg* arg) {
  // Stored before the manager is asked, so the thread is recorded even when creation fails;
  // Destroy later compares against it.
  creatorThread_.store(GetCurrentThreadId());
  const std::int64_t start = NowNs();
  if (!arg->inParams.IsObject()) arg->inParams.SetEmptyObject();
  arg->inParams["panel_id"] = "assistant";
  auto manager = GetManager();
  const int code = manager->CreateAssistant(arg->inParams, arg->outParams);
  const bool shownAgain = manager->IsAssistantShownAgain();
  const JsonValue location = QELPanelGetPanelLocation(manager.get(), "assistant");
  // A panel the manager reports as shown again also answers 0, but it must not count as a second
  // creation, so timer, event and listener are skipped.
  if (code == 0 && !shownAgain) {
    QelSDKUIMessageHandler::ClearProductInfoOfInstance();
    if (TessaronAssistantAnalytics* analytics = TessaronAssistantAnalytics::GetInstance(kGetOrCreate))
      analytics->StartTimer();
    SendStateEvent("PanelCreateAssistant", start, "create", location, arg->inParams);
    RegisterListeners(true, "LumarisCore.OnLumarisAvailable");
    if (IAssistantPanelListener* listener = GetAssistantPanelListener()) {
      JsonValue merged = arg->inParams;
      merged.Merge(arg->outParams, true);
      try {
        listener->OnPanelCreated(merged);
      } catch (...) {
        // The panel already exists at this point, so a throwing listener is logged and the caller
        // still gets 0.
        QEL_LOG_ERROR("QELPanel::OnCreateAssistant: the panel-created listener failed");
      }
    }
  }
  return code;
}

int QELPanel::OnIsVisible(InOutArg* arg) { return GetManager()->IsVisible(arg->inParams, arg->outParams); }

int QELPanel::OnHide(InOutArg* arg) {
  const bool assistant = IsAssistantRequest(*arg);
  const std::int64_t start = NowNs();
  if (!arg->inParams.IsObject()) arg->inParams.SetEmptyObject();
  // Hiding is a Show request with this member forced to true, whatever the caller sent; the event
  // is therefore named "PanelShow" with the state "hide".
  arg->inParams["hide"] = true;
  auto manager = GetManager();
  const int code = manager->Show(arg->inParams, arg->outParams);
  if (assistant && code == 0) {
    if (TessaronAssistantAnalytics* analytics = TessaronAssistantAnalytics::GetInstance(kGetOrCreate))
      analytics->StopTimer();
    SendStateEvent("PanelShow", start, "hide", QELPanelGetPanelLocation(manager.get(), "assistant"), arg->inParams);
  }
  return code;
}

int QELPanel::OnShow(InOutArg* arg) {
  const bool assistant = IsAssistantRequest(*arg);
  const std::int64_t start = NowNs();
  if (!arg->inParams.IsObject()) arg->inParams.SetEmptyObject();
  auto manager = GetManager();
  const int code = manager->Show(arg->inParams, arg->outParams);
  if (assistant && code == 0) {
    // A Show request may itself carry "hide": true. It then stops the timer and reports "hide", as
    // OnHide does; otherwise the timer starts and the state is "open".
    const bool hide = arg->inParams.Get("hide").AsBool();
    if (TessaronAssistantAnalytics* analytics = TessaronAssistantAnalytics::GetInstance(kGetOrCreate))
      hide ? analytics->StopTimer() : analytics->StartTimer();
    SendStateEvent("PanelShow", start, hide ? "hide" : "open", QELPanelGetPanelLocation(manager.get(), "assistant"),
                   arg->inParams);
  }
  return code;
}

int QELPanel::OnSendMessageToUI(InOutArg* arg) {
  auto manager = Manager();
  // Answers 3 here, while SendMessageToAssistant answers 2 for the same missing manager.
  if (!manager) return 3;
  return manager->SendMessageToUIFromArgs(arg->inParams);
}

int QELPanel::OnDestroy(InOutArg* arg) {
  auto manager = Manager();
  if (!manager) return 2;
  const bool assistant = IsAssistantRequest(*arg);
  const std::int64_t start = NowNs();
  // Read before the panel is destroyed, since its position cannot be asked for afterwards.
  const JsonValue location = assistant ? QELPanelGetPanelLocation(manager.get(), "assistant") : JsonValue();
  const int code = manager->Destroy(arg->inParams, arg->outParams);
  if (assistant && code == 0) {
    if (TessaronAssistantAnalytics* analytics = TessaronAssistantAnalytics::GetInstance(kGetOrCreate))
      analytics->StopTimer();
    JsonValue none;
    none.SetEmptyObject();
    SendStateEvent("PanelDestroy", start, "close", location, none);
  }
  // With two panels, destroying one leaves a count of 1 and the manager stays; destroying the
  // other gives 0 and drops it. A later create command makes a new one.
  if (manager->PanelCount() == 0) {
    // Gives up this handler's share first, so DeleteManager can free the manager unless someone
    // else still holds one.
    manager.reset();
    DeleteManager();
  }
  return code;
}

int QELPanel::OnSetPosition(InOutArg* arg) { return GetManager()->SetPosition(arg->inParams); }
int QELPanel::OnGetPosition(InOutArg* arg) { return GetManager()->GetPosition(arg->inParams, arg->outParams); }

int QELPanel::Destroy() {
  const DWORD creator = creatorThread_.load();
  // Zero means no CreateAssistant has run yet, which is refused like a wrong thread.
  if (creator == 0 || creator != GetCurrentThreadId()) {
    QEL_LOG_ERROR("QELPanel::Destroy: Called on non-main thread - ignoring the request");
    return -1;
  }
  if (auto manager = Manager()) {
    // Panels are destroyed explicitly on this thread, because a worker's share may keep the
    // manager itself alive past DeleteManager.
    manager->DestroyAll();
    manager.reset();
    DeleteManager();
  }
  return 0;
}

int QELPanel::ReplyToUI(const JsonValue& task, const JsonValue& out) {
  if (auto manager = Manager()) manager->ReplyToUI(task, out);
  return 0;
}

int QELPanel::BroadcastUserConsent() {
  if (auto manager = Manager()) manager->BroadcastUserConsent();
  return 0;
}

int QELPanel::BroadcastAccessToken(const JsonValue& eventData) {
  auto manager = Manager();
  if (!manager) return 0;
  // Unless the event says the token was already refreshed, the cached one is dropped before the
  // lookup below, so that a stale token is not sent to the panels.
  if (!eventData.Get("_access_token_already_refreshed").AsBool())
    if (QelSDKUtil* util = QelSDKUtil::GetInstance(kGetOrCreate)) util->ClearCachedAccessToken();
  std::string token;
  AccessTokenManager::GetAccessTokenJson(token);
  manager->BroadcastAccessToken(token);
  return 0;
}

int QELPanel::BroadcastGroupInfo(const JsonValue& payload) {
  if (auto manager = Manager()) manager->BroadcastGroupInfo(payload);
  return 0;
}

int QELPanel::SendMessageToAssistant(const char* message, const JsonValue& payload) {
  auto manager = Manager();
  if (!manager) return 2;
  // A null message is sent as an empty name, because building a std::string from a null pointer is
  // undefined.
  return manager->SendMessageToUI(message ? message : "", payload, "assistant");
}

bool QELPanel::HasPanel(const std::string& panelId) {
  auto manager = Manager();
  return manager && manager->HasPanel(panelId);
}

// Without a manager the handler is refused with false and not kept for a manager made later, so
// the caller has to add it again.
bool QELPanel::AddExternalHandler(const std::string& panelId, const std::string& name, const CallbackRecord& handler) {
  auto manager = Manager();
  return manager && manager->AddExternalHandler(panelId, name, CallbackRecord(handler));
}

}  // namespace Tessaron::QELDesktopSDK
