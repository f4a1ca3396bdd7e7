/*
 * Keeps the map of live web panels by id and runs one special panel, "assistant", through a small
 * state machine. Show creates a panel when its id is unknown, through CreatePanel, and then sets
 * its visibility; CreateAssistant builds a web address and goes through Show, and Destroy hides a
 * panel before dropping it. lock_ guards panels_, and lookups hand out shared pointers, so a view
 * can be used after the lock is released. DestroyAll sets forceTeardown_, which makes
 * CreateAssistant refuse with code 10 while it stays set.
 */
#include "panels/QELPanelManager.h"

#include <map>
#include <string>

#include "core/host/QelSDKUIMessageHandler.h"
#include "core/net/CoreLibraryMessages.h"
#include "core/net/CurlCommon.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "panels/QELPanelView.h"

namespace Tessaron::QELDesktopSDK {

// Looks up the base address, with the web panel URL for the requested version as the default.
// builtIn receives that default even when the setting overrides it, so the caller can still fall
// back to it; without a ConfigurationManager it is left untouched.
std::string QELPanelManager::AssistantBaseSetting(const JsonValue& args, std::string* builtIn) {
  const std::string version = args.HasMember("assistantVer") ? args.Get("assistantVer").AsStdString() : "";
  ConfigurationManager* config = ConfigurationManager::GetInstance();
  if (!config) return "";
  QELString fallback;
  config->GetWebPanelURL(fallback, version.c_str());
  QELString value;
  config->GetString(value, "assistantURL", ConfigScope::Global, true, fallback.c_str());
  if (builtIn) *builtIn = fallback.c_str();
  return value.c_str();
}

int QELPanelManager::GetAssistantURL(const JsonValue& args, JsonValue& reply) {
  std::string builtIn;
  std::string base = AssistantBaseSetting(args, &builtIn);
  // An empty setting would give a relative "?..." address.
  if (base.empty()) base = builtIn;
  // Later writes win in this map: string arguments can replace the flag set first, and the
  // referrer values below replace arguments of the same name.
  std::map<std::string, std::string> query;
  if (RequestLumarisEnabledForAssistant() == 0) query["lumarissEnabled"] = "true";
  for (const std::string& name : args.MemberNames()) {
    // These names steer the call itself and stay out of the address, as do non-string and empty
    // values.
    if (name.empty() || name[0] == '_' || name == "assistantVer" || name == "action" || name == "env") continue;
    const JsonValue& value = args.Get(name);
    if (value.IsString() && !value.AsStdString().empty()) query[name] = value.AsStdString();
  }
  if (QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly)) {
    const std::string session = host->GetSessionId();
    if (!session.empty()) query["qel_referrer_session"] = session;
    JsonValue info;
    if (host->GetProductInfo(session, info) == 0) {
      static const std::pair<const char*, const char*> kReferrer[] = {{"product_id", "qel_referrer_id"},
                                                                     {"product_name", "qel_referrer_name"},
                                                                     {"product_build_id", "qel_referrer_version"},
                                                                     {"product_line_name", "qel_referrer_code"}};
      for (const auto& [from, to] : kReferrer) {
        const std::string text = info.Get(from).AsStdString();
        if (!text.empty()) query[to] = text;
      }
      query["qel_referrer_type"] = "desktop_application";
    }
  }
  // Encodes the values in place. A negative result means encoding could not start, a positive one
  // counts the values that failed.
  int failed = CurlCommon::UrlEncodeParams(query);
  // Keys are encoded too, so a member name holding "&" or "=" cannot add parameters.
  std::map<std::string, std::string> keys;
  // Maps each raw name to its encoded form, so "a&b" is looked up as is and written as "a%26b".
  // The query map keeps its raw keys.
  for (const auto& entry : query) keys[entry.first] = entry.first;
  const int keyFailures = failed < 0 ? 0 : CurlCommon::UrlEncodeParams(keys);
  // A negative result outweighs any count; otherwise the counts add up, so 2 failed values and 1
  // failed name are logged as 3.
  if (keyFailures < 0) failed = -1;
  else if (failed >= 0) failed += keyFailures;
  if (failed < 0)
    QEL_LOG_ERROR("Failed to initialize CURL for URL encoding");
  else if (failed > 0)
    QEL_LOG_WARN("Failed to encode %d URL parameter value(s)", failed);
  std::string address = base;
  if (!query.empty()) {
    // A base that already has a query is extended: "app?x=1" with a=b becomes "app?x=1&a=b", while
    // "app" becomes "app?a=b".
    address += base.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [key, value] : query) {
      if (!first) address += '&';
      first = false;
      address += keys[key] + "=" + value;
    }
  }
  reply["assistantURL"] = address;
  // The reply carries the full address, while the log gets only the redacted form, since the query
  // can hold a session id.
  QEL_LOG_INFO("AssistantURL: %s", RedactUrlCredentials(address).c_str());
  return 0;
}

namespace {

// Levels 1 and 2 share one name. A level outside 1 to 6 gives nullptr, which makes CreateAssistant
// leave logLevel unset.
const char* LogLevelText(int level) {
  switch (level) {
    case 1:
    case 2: return "error";
    case 3: return "warn";
    case 4: return "info";
    case 5: return "debug";
    case 6: return "trace";
    default: return nullptr;
  }
}

}  // namespace

const char* AssistantStateName(AssistantState state) {
  switch (state) {
    case AssistantState::NoPanel: return "NoPanel";
    case AssistantState::Creating: return "Creating";
    case AssistantState::Active: return "Active";
    case AssistantState::Destroying: return "Destroying";
  }
  return "?";
}

QELPanelManager::~QELPanelManager() {
  // Declared outside the locked block, so the map's references to the views are released after
  // lock_ is free. This path does not go through Destroy, so no assistant notification is sent.
  std::map<std::string, std::shared_ptr<QELPanelView>> dropped;
  {
    std::lock_guard l(lock_);
    dropped.swap(panels_);
  }
}

std::shared_ptr<QELPanelView> QELPanelManager::Find(const std::string& panelId) {
  std::lock_guard l(lock_);
  auto it = panels_.find(panelId);
  return it == panels_.end() ? nullptr : it->second;
}

// Moves the assistant from NoPanel through Creating to Active, or shows it again if it is already
// Active. The panel id is taken from args and not filled in here; Destroy recognises the assistant
// by the id "assistant", so callers need to pass that id for the state to be reset later.
int QELPanelManager::CreateAssistant(const JsonValue& args, JsonValue& reply) {
  assistantShownAgain_ = false;
  // A working copy, because args is const while defaults, the address and possibly a generated id
  // are written into it.
  JsonValue panelArgs = args;
  if (!panelArgs.HasMember("density")) {
    QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: No density provided, defaulting to 'high'");
    panelArgs["density"] = "high";
  }
  if (!panelArgs.HasMember("color")) {
    QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: No color provided, defaulting to 'dark-blue'");
    panelArgs["color"] = "dark-blue";
  }
  if (forceTeardown_) {
    QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: NOT_READY (force teardown), state=%s",
                  AssistantStateName(assistantState_));
    return 10;
  }
  switch (assistantState_) {
    case AssistantState::Creating:
      QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: NOT_READY (already Creating)");
      return 10;
    case AssistantState::Destroying:
      QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: NOT_READY (Destroying)");
      return 10;
    case AssistantState::Active: {
      QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: idempotent (Active -> Show)");
      // Asking for an assistant that already exists must reveal it, even if the caller passed
      // "hide".
      panelArgs.RemoveMember("hide");
      const int code = Show(panelArgs, reply);
      if (code == 0) assistantShownAgain_ = true;
      return code;
    }
    case AssistantState::NoPanel:
      break;
  }
  QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: %s -> Creating", AssistantStateName(assistantState_));
  // Set before the address is built and Show runs, so a call that arrives in the meantime gets 10
  // instead of starting a second creation.
  assistantState_ = AssistantState::Creating;
  JsonValue addressArgs;
  addressArgs.SetEmptyObject();
  for (const std::string& name : panelArgs.MemberNames()) {
    // The panel id and the owner window handle concern the host only and are kept out of the web
    // address.
    if (name.empty() || name[0] == '_' || name == "panel_id" || name == "mainWindow") continue;
    if (panelArgs.Get(name).IsString()) addressArgs[name] = panelArgs.Get(name);
  }
  if (Logger* logger = Logger::GetInstance(kGetOnly))
    if (const char* level = LogLevelText(logger->GetLevel())) addressArgs["logLevel"] = level;
  JsonValue address;
  GetAssistantURL(addressArgs, address);
  panelArgs["url"] = address.Get("assistantURL");
  // Checked again because teardown may have started while the address was being built; otherwise a
  // panel could appear after DestroyAll had collected its ids.
  if (forceTeardown_) {
    assistantState_ = AssistantState::NoPanel;
    QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: NOT_READY (force teardown before Show)");
    return 10;
  }
  const int code = Show(panelArgs, reply);
  if (code == 0) {
    assistantState_ = AssistantState::Active;
    QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: Creating -> Active");
  } else {
    // Going back to NoPanel lets a later call try again; staying in Creating would refuse each one
    // with 10.
    assistantState_ = AssistantState::NoPanel;
    QEL_LOG_DEBUG("QELPanelManager::CreateAssistant: Creating -> NoPanel (Show failed)");
  }
  return code;
}

// Builds a view without registering it; Show adds it to panels_. An embedded panel sits directly
// in the owner window, a standalone one in a frame of its own. Failures it detects are logged and
// returned as nullptr.
std::shared_ptr<QELPanelView> QELPanelManager::CreatePanel(const JsonValue& args) {
  const bool embedded = args.Get("embedded").AsBool();
  const JsonValue& ownerValue = args.Get("mainWindow");
  // The window handle travels as a number; any other type counts as 0, meaning not set.
  const std::int64_t owner = ownerValue.IsNumber() ? ownerValue.AsInt64() : 0;
  if (owner == 0) {
    QEL_LOG_ERROR("QELPanelManager::CreatePanel: mainWindow is not set for %s panel.",
                  embedded ? "embedded" : "standalone");
    return nullptr;
  }
  HWND ownerWindow = reinterpret_cast<HWND>(static_cast<std::intptr_t>(owner));
  // A handle that names no window cannot hold a panel.
  if (!IsWindow(ownerWindow)) {
    QEL_LOG_ERROR("QELPanelManager::CreatePanel: mainWindow is not a window for %s panel.",
                  embedded ? "embedded" : "standalone");
    return nullptr;
  }
  // Declared before view, so on a failed return the local view pointer is released first, while
  // the frame that holds its parent window still exists.
  std::unique_ptr<QELPanelFrame> frame;
  HWND parent = ownerWindow;
  if (!embedded) {
    frame = std::make_unique<QELPanelFrame>(args);
    parent = frame->WindowHandle();
    if (parent == nullptr) {
      QEL_LOG_ERROR("QELPanelManager::CreatePanel: Failed to get window handle from frame.");
      return nullptr;
    }
  }
  JsonValue viewArgs = args;
  viewArgs.RemoveMember("mainWindow");
  viewArgs.RemoveMember("embedded");
  std::shared_ptr<QELPanelView> view;
  try {
    view = std::make_shared<QELPanelView>(parent, viewArgs);
  } catch (...) {
    QEL_LOG_ERROR("QELPanelManager::CreatePanel: QELPanelView construction failed.");
    return nullptr;
  }
  if (view->GetWebView() == nullptr) {
    QEL_LOG_ERROR("QELPanelManager::CreatePanel: WebView initialization failed for panel.");
    return nullptr;
  }
  // Ownership of the frame passes to the view only once the web view is known to exist. From then
  // on GetFrame tells a standalone panel from an embedded one.
  if (frame) view->SetFrame(std::move(frame));
  return view;
}

// Shows or hides a panel, creating it first if the id is unknown. args is writable because a
// generated id is stored in it before CreatePanel reads it.
int QELPanelManager::Show(JsonValue& args, JsonValue& reply) {
  std::string id = args.Get("panel_id").AsStdString();
  std::shared_ptr<QELPanelView> view;
  {
    // Lookup, creation and insertion share one hold of the lock, so two calls with the same id
    // cannot both create a panel.
    std::lock_guard l(lock_);
    auto it = panels_.find(id);
    if (it == panels_.end()) {
      if (id.empty()) {
        // An empty id gets the next number: with the counter at 4 the panel becomes "5". The
        // number is used up even if creation then fails.
        ++panelCounter_;
        id = std::to_string(panelCounter_);
        args["panel_id"] = id;
      }
      view = CreatePanel(args);
      if (!view) {
        QEL_LOG_ERROR("QELPanelManager::Show: Failed to allocate panel object.");
        return 10;
      }
      panels_[id] = view;
    } else {
      view = it->second;
    }
  }
  reply["panel_id"] = id;
  const bool visible = !args.Get("hide").AsBool();
  // A standalone panel is shown or hidden through its frame window, an embedded one through the
  // view itself.
  if (QELPanelFrame* frame = view->GetFrame())
    frame->SetVisible(visible);
  else
    view->SetVisible(visible);
  return 0;
}

// Returns 500 both for an unknown panel and for one that is not visible; isVisible is written only
// when the panel exists.
int QELPanelManager::IsVisible(const JsonValue& args, JsonValue& reply) {
  auto view = Find(args.Get("panel_id").AsStdString());
  if (!view) return 500;
  QEL::WebView* web = view->GetWebView();
  bool visible = web != nullptr && web->is_ready();
  // A ready web view is not enough for a standalone panel: its frame must be visible too.
  if (visible && view->GetFrame() != nullptr) visible = view->GetFrame()->IsVisible();
  reply["isVisible"] = visible;
  return visible ? 0 : 500;
}

int QELPanelManager::SendMessageToUI(const std::string& name, const JsonValue& payload, const std::string& panelId) {
  auto view = Find(panelId);
  if (!view) return 3;
  return view->SendMessageToUIInt(name, payload);
}

int QELPanelManager::SendMessageToUIFromArgs(const JsonValue& args) {
  return SendMessageToUI(args.Get("_msg").AsStdString(), args.Get("_arg"), args.Get("panel_id").AsStdString());
}

int QELPanelManager::Destroy(const JsonValue& args, JsonValue& reply) {
  const std::string id = args.Get("panel_id").AsStdString();
  // Checked before Show is called below, since Show treats an unknown id as a request to create a
  // panel.
  if (!Find(id)) {
    QEL_LOG_ERROR("QELPanelManager::Destroy: Invalid Panel ID %s", id.c_str());
    return 3;
  }
  const bool assistant = id == "assistant";
  if (assistant) {
    // A second Destroy during teardown is turned away with 10, but forced teardown passes through.
    if (assistantState_ == AssistantState::Destroying && !forceTeardown_) {
      QEL_LOG_DEBUG("QELPanelManager::Destroy: assistant NOT_READY (already Destroying)");
      return 10;
    }
    QEL_LOG_DEBUG("QELPanelManager::Destroy: assistant %s -> Destroying", AssistantStateName(assistantState_));
    assistantState_ = AssistantState::Destroying;
  }
  JsonValue hideArgs = args;
  hideArgs["hide"] = true;
  JsonValue scratch;
  Show(hideArgs, scratch);
  reply["panel_id"] = id;
  std::shared_ptr<QELPanelView> view;
  {
    std::lock_guard l(lock_);
    auto it = panels_.find(id);
    if (it == panels_.end()) {
      QEL_LOG_ERROR("QELPanelManager::Destroy: Panel ID %s missing from map after hide", id.c_str());
      return 3;
    }
    // The reference is moved out under the lock and released further down without it, so the
    // view's destructor does not run while lock_ is held here.
    view = std::move(it->second);
    panels_.erase(it);
  }
  // Sent while this function still holds the view, and for the assistant only.
  NotifyAssistantUnavailable(id);
  // Drops the manager's last reference; a caller that got the view from Find keeps it alive until
  // its own pointer goes.
  view.reset();
  QEL_LOG_DEBUG("QELPanelManager::Destroy: Panel %s destroyed and removed", id.c_str());
  if (assistant) {
    assistantState_ = AssistantState::NoPanel;
    QEL_LOG_DEBUG("QELPanelManager::Destroy: assistant -> NoPanel");
  }
  return 0;
}

void QELPanelManager::NotifyAssistantUnavailable(const std::string& panelId) {
  if (panelId != "assistant") return;
  if (QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly))
    host->RegisterEventListener(false, "LumarisCore.OnLumarisAvailable");
}

void QELPanelManager::DestroyAll() {
  // Set before the ids are collected, so CreateAssistant refuses new work and Destroy accepts an
  // assistant already in Destroying.
  forceTeardown_ = true;
  QEL_LOG_DEBUG("QELPanelManager::Destroy: destroy all panels (assistant force teardown)");
  // Ids are copied first because Destroy takes lock_ itself and erases from panels_, which would
  // invalidate an iterator over the map.
  std::vector<std::string> ids;
  {
    std::lock_guard l(lock_);
    for (const auto& entry : panels_) ids.push_back(entry.first);
  }
  for (const std::string& id : ids) {
    JsonValue args;
    args["panel_id"] = id;
    args["hide"] = true;
    JsonValue scratch;
    Destroy(args, scratch);
  }
  assistantState_ = AssistantState::NoPanel;
}

int QELPanelManager::SetPosition(const JsonValue& args) {
  auto view = Find(args.Get("panel_id").AsStdString());
  if (!view) return 3;
  if (QEL::WebView* web = view->GetWebView()) {
    // A missing edge becomes 0 rather than keeping its old value: left 10 and width 300 alone give
    // the rectangle 10, 0, 300, 0.
    auto num = [&](const char* key) { return args.HasMember(key) ? args.Get(key).AsInt() : 0; };
    const QEL::WebViewRect rect{num("left"), num("top"), num("width"), num("height")};
    web->resize(rect);
    // Stored for GetPosition, which reports this saved rectangle instead of asking the web view.
    view->SetRect(rect);
  }
  return 0;
}

int QELPanelManager::GetPosition(const JsonValue& args, JsonValue& reply) {
  auto view = Find(args.Get("panel_id").AsStdString());
  if (!view) return 3;
  const QEL::WebViewRect rect = view->GetRect();
  reply["left"] = rect.x;
  reply["top"] = rect.y;
  reply["width"] = rect.width;
  reply["height"] = rect.height;
  return 0;
}

void QELPanelManager::ReplyToUI(const JsonValue& task, const JsonValue& result) {
  if (auto view = Find(task.Get("panel_id").AsStdString())) view->ReplyToUI(task, result);
}

void QELPanelManager::Broadcast(const std::string& name, const JsonValue& payload) {
  // Copying the pointers lets messages go out without the lock, and keeps each view alive through
  // the loop even if its panel is destroyed meanwhile. One failed send does not stop the rest.
  std::vector<std::shared_ptr<QELPanelView>> views;
  {
    std::lock_guard l(lock_);
    for (const auto& entry : panels_) views.push_back(entry.second);
  }
  for (const auto& view : views) view->SendMessageToUIInt(name, payload);
}

void QELPanelManager::BroadcastUserConsent() {
  JsonValue record;
  QelSDKUIMessageHandler::ReadUserConsent(record);
  // Nothing is sent unless the record reads as true, so panels are not told about absent or
  // refused consent.
  if (!record.AsBool()) return;
  Broadcast("userconsent", record);
}

void QELPanelManager::BroadcastAccessToken(const std::string& token) { Broadcast("accesstoken", JsonValue(token)); }
void QELPanelManager::BroadcastGroupInfo(const JsonValue& payload) { Broadcast("groupinfo", payload); }

bool QELPanelManager::HasPanel(const std::string& panelId) { return Find(panelId) != nullptr; }

// The panel must already exist; for an unknown id the handler is not kept for later, and false is
// returned.
bool QELPanelManager::AddExternalHandler(const std::string& panelId, const std::string& name,
                                         const CallbackRecord& handler) {
  auto view = Find(panelId);
  if (!view) return false;
  view->AddExternalHandler(name, handler);
  return true;
}

size_t QELPanelManager::PanelCount() {
  std::lock_guard l(lock_);
  return panels_.size();
}

}  // namespace Tessaron::QELDesktopSDK
